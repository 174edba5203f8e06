#pragma once
// norvale-server admin: an organisation's hand on the accounts without the
// payment provider. Every action is recorded in admin_actions with the
// operator's name, in the transaction that makes the change.
//
//   norvale-server admin CONFIG.json [--operator NAME] ACTION UID [VALUE]
//     grant UID [DAYS]      the paid plan with a full allowance, renewing every
//                           month from now + DAYS (30) until revoked
//     revoke UID            back to the free plan (remaining time capped at the
//                           free allowance)
//     add-time UID SECONDS  SECONDS more (or fewer, never below 0)
//     usage UID [DAYS]      the account and its usage reports of the last DAYS (30)
// The operator is --operator, else $USER. Answers are JSON on standard output.

#include <ostream>
#include <string>
#include <vector>

#include "server/config.h"

namespace norvale::server {

// Runs one admin command (the arguments after "admin CONFIG.json"); returns
// the process's exit code: 0 done, 1 failed, 2 bad usage.
int run_admin(const ServerConfig& config, const std::vector<std::string>& args, std::ostream& out,
              std::ostream& err);

}  // namespace norvale::server
