#!/bin/sh
# A test that crashes must fail under the Wine runner: with Wine's crash
# debugger left on, such a test can end with status 0. Runs the disabled
# crashing test of PROGRAM through EMULATOR and checks that it started, did
# not pass and ended with a failure status.
emulator=$1
program=$2
test=WineRunnerTest.DISABLED_CrashFailsTheRun
output=$("$emulator" "$program" --gtest_also_run_disabled_tests --gtest_filter="$test" 2>&1)
status=$?
printf '%s\n' "$output"
case $output in
  *"[ RUN      ] $test"*) ;;
  *) echo "the crashing test did not start"; exit 1 ;;
esac
case $output in
  *"[       OK ] $test"*) echo "the crashing test passed"; exit 1 ;;
esac
if [ "$status" -eq 0 ]; then
  echo "a crash ended with status 0"
  exit 1
fi
echo "the crash ended with status $status"
