#pragma once
// Paid subtitle jobs: a one-off checkout for minutes × languages, the job's
// payment state (set only by the provider's verified webhook), and batches of
// caption lines translated through the same translator as /api/translate,
// only for the owner's paid job, only into its paid languages, and only as
// many lines as its minutes can hold.

#include <string>
#include <string_view>

#include "server/config.h"
#include "server/database.h"
#include "server/http.h"
#include "server/id_token.h"
#include "server/providers.h"

namespace norvale::server {

// Caption lines one paid minute covers, per language. The app cuts a caption
// at 60 characters or 4 s, so a minute holds about 15; twice that leaves room
// for fast speech and never for a second document.
inline constexpr long long LINES_PER_MINUTE = 30;
inline constexpr std::size_t MAX_BATCH_LINES = 40;
inline constexpr std::size_t MAX_LINE_CHARS = 500;  // code points

// A job id as the server makes them: a UUID in its canonical text form.
bool is_job_id(std::string_view text);

class SubtitleJobs {
  public:
    SubtitleJobs(const ServerConfig& config, Database& db, ChatTranslator& chat);

    HttpOut checkout(const HttpIn& in, const VerifiedUser& user);   // POST /api/subtitle-checkout
    HttpOut job(const HttpIn& in, const VerifiedUser& user);        // GET /api/subtitle-job?id=
    HttpOut translate(const HttpIn& in, const VerifiedUser& user);  // POST /api/subtitle-translate

  private:
    const ServerConfig& config_;
    Database& db_;
    ChatTranslator& chat_;
    PaymentProvider provider_;
};

}  // namespace norvale::server
