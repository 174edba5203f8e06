# Sourced by every script, benchmark and test that starts a program of the
# build: where the build tree BUILD puts it. CMake decides the place;
# tests/e2e/test_run_command.sh checks these against it.
norvale_exe_in() { printf '%s/program/norvale' "$1"; }
standin_exe_in() { printf '%s/standin/norvale-standin' "$1"; }
