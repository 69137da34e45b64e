# The one reader of the test runners' summary lines, for the scripts that add up suites.
# Sourced; adds to the caller's `passed` and `failed`.

# add_summary LOG: adds the counts of the last summary line in LOG — ctest's "N tests failed out
# of M", pytest's "N passed, N failed, N errors" (any of them, in any order) or this project's
# "NAME: N passed, N failed". Returns 1, adding nothing, when LOG has no such line.
add_summary() {
  local log=$1 line kind count
  line=$(grep -E 'tests failed out of|[0-9]+ (passed|failed|errors?)\b' "$log" | tail -n 1 || true)
  if [[ "$line" =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    failed=$((failed + BASH_REMATCH[1]))
    passed=$((passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
    return 0
  fi
  [ -n "$line" ] || return 1
  for kind in passed failed error errors; do
    count=$(grep -oE "[0-9]+ $kind\b" <<<"$line" | grep -oE '^[0-9]+' | head -n 1 || true)
    count=${count:-0}
    if [ "$kind" = passed ]; then
      passed=$((passed + count))
    else
      failed=$((failed + count))
    fi
  done
}
