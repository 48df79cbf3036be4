# Named suites and the one summary that ends a run; sourced by scripts/check and scripts/demo.
# A suite that fails does not stop the run: summary reports every one and returns 1 if any failed.

suite_lines=()
suite_failed=0
tests_passed=0
tests_failed=0
tests_skipped=0

record() {
  suite_lines+=("$1")
}

# suite NAME COMMAND...
suite() {
  local name=$1
  shift
  echo "== $name"
  if "$@"; then
    record "passed:  $name"
    return 0
  fi
  record "FAILED:  $name"
  suite_failed=1
  return 1
}

# not_run NAME REASON
not_run() {
  echo "== $1: not run, $2"
  record "FAILED:  $1 (not run: $2)"
  suite_failed=1
}

# ctest_suite NAME CTEST-ARGUMENT...: ctest's own closing lines stay in the output; the names
# of the tests that failed or were skipped go into the summary.
ctest_suite() {
  local name=$1 log status total failed skipped names
  shift
  log=$(mktemp)
  echo "== $name"
  ctest --output-on-failure "$@" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  total=$(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' "$log" | tail -n 1)
  failed=$(sed -n 's/.* \([0-9]*\) tests failed out of .*/\1/p' "$log" | tail -n 1)
  skipped=$(grep -c '(Skipped)$' "$log")
  names=$(awk '/^The following tests FAILED:/ { on = 1; next } on && /^[[:space:]]+[0-9]+ - / {
                 printf "%s%s", sep, $3; sep = ", " } on && !/^[[:space:]]/ { on = 0 }' "$log")
  rm -f "$log"
  if [ -z "$total" ]; then
    record "FAILED:  $name (ctest ran no test)"
    suite_failed=1
    return 1
  fi
  tests_passed=$((tests_passed + total - failed - skipped))
  tests_failed=$((tests_failed + failed))
  tests_skipped=$((tests_skipped + skipped))
  if [ "$status" -eq 0 ] && [ "$failed" -eq 0 ]; then
    record "passed:  $name ($((total - skipped)) tests, $skipped skipped)"
    return 0
  fi
  record "FAILED:  $name ($failed of $total failed: ${names:-see above})"
  suite_failed=1
  return 1
}

# With VELBROOK_SUITES_STATE naming a file, summary leaves its record there for the caller's
# summary instead of printing it.
summary() {
  local line
  if [ -n "${VELBROOK_SUITES_STATE:-}" ]; then
    declare -p suite_lines suite_failed tests_passed tests_failed tests_skipped \
      >"$VELBROOK_SUITES_STATE"
    return $suite_failed
  fi
  echo
  echo "== summary"
  for line in "${suite_lines[@]}"; do
    echo "$line"
  done
  echo "tests: $tests_passed passed, $tests_failed failed, $tests_skipped skipped"
  return $suite_failed
}
