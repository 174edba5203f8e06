#pragma once
// The text helpers live in app/ so that the backend client can use them too.
#include "app/utf8.h"
