#pragma once
// The text a user reads for a failure, chosen from its kind and code where it
// is shown: the identity and backend codes through their tables, every other
// kind through the UI text table.

#include <exception>
#include <string>

#include "account/api.h"
#include "account/auth.h"

namespace norvale {

std::string failure_text(const AuthError& failure);
std::string failure_text(const ApiError& failure);
// The two above; any other failure's own message ("Unknown error" for one
// that is no std::exception).
std::string failure_text(const std::exception_ptr& failure);

}  // namespace norvale
