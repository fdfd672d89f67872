# Turns phc2sys -m output ("phc2sys[12.345]: CLOCK_REALTIME phc offset -23 s2 freq -953 delay 74")
# into the figures qvtk follow gives, by the same rule: over the first `updates` offsets, the lock
# is the first run of `run` offsets in a row within ±threshold ns, and the figures are those of the
# offsets from the first of that run on. Prints one line:
#   updates U locked 0|1 first K count C rms R max M freqmean F delay D
# (K counted from 1, C offsets from it on; the figures of every offset when there is no lock).
# Variables: updates, threshold, run.
{
  for (i = 1; i < NF; i++) {
    if ($i == "offset" && n < updates) {
      offset[++n] = $(i + 1) + 0
      for (j = i; j < NF; j++) {
        if ($j == "freq") freq[n] = $(j + 1) + 0
        if ($j == "delay") delay[n] = $(j + 1) + 0
      }
      break
    }
  }
}
function magnitude(x) { return x < 0 ? -x : x }
# busybox awk may lack sqrt: Newton's iteration.
function root(x,   r, i) {
  if (x <= 0) return 0
  r = x
  for (i = 0; i < 200; i++) r = (r + x / r) / 2
  return r
}
END {
  first = 0
  within = 0
  for (k = 1; k <= n && !first; k++) {
    within = magnitude(offset[k]) <= threshold ? within + 1 : 0
    if (within == run) first = k - run + 1
  }
  from = first ? first : 1
  squares = 0; max = 0; fsum = 0; dsum = 0; count = 0
  for (k = from; k <= n; k++) {
    squares += offset[k] * offset[k]
    if (magnitude(offset[k]) > max) max = magnitude(offset[k])
    fsum += freq[k]; dsum += delay[k]; count++
  }
  printf "updates %d locked %d first %d count %d rms %.1f max %d freqmean %.1f delay %.0f\n", n, first ? 1 : 0,
    first, count,
    count ? root(squares / count) : 0, max, count ? fsum / count : 0, count ? dsum / count : 0
}
