#include <gtest/gtest.h>

#include <cstdlib>

#include "app/credential_store.h"
#include "app/workers.h"
#include "net/https.h"
#include "tests/support/temp_dir.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    norvale::test::TempDir app_dir;
    ::setenv("NORVALE_APP_DIR", app_dir.path().c_str(), 1);
    norvale::install_credential_store(norvale::make_memory_store());
    const int code = RUN_ALL_TESTS();
    // As the program ends: background calls are cancelled and their threads joined.
    norvale::net::cancel_all_requests();
    norvale::task_runner().join_all();
    return code;
}
