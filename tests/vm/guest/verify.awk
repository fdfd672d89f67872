# Turns the JSON document of `qvtk --json verify` into one PASS/FAIL line per figure:
#   NAME frequency I   requested, achieved, error and tolerance in ppb
#   NAME step I        requested, error and tolerance in ns
#   NAME clock C       what verify found of clock C, put back and read back (restored: PASS)
#   NAME read window   the keeper's read window in ns (and the initial offset)
# and writes the document's "passed" member to the file passed_file. Variables: name, passed_file.

function skip(   c) {
  while (pos <= len) {
    c = substr(doc, pos, 1)
    if (c != " " && c != "\t" && c != "\n" && c != "\r") { return }
    pos++
  }
}

function parse_string(   out, c) {
  out = ""
  pos++
  while (pos <= len) {
    c = substr(doc, pos, 1)
    if (c == "\\") { out = out substr(doc, pos + 1, 1); pos += 2; continue }
    if (c == "\"") { pos++; return out }
    out = out c
    pos++
  }
  return out
}

# parse_value PATH: stores every scalar under its dotted path in value[].
function parse_value(path,   c, key, i, token) {
  skip()
  c = substr(doc, pos, 1)
  if (c == "{") {
    pos++
    while (1) {
      skip()
      if (substr(doc, pos, 1) == "}") { pos++; return }
      key = parse_string()
      skip()
      pos++ # the colon
      parse_value(path == "" ? key : path "." key)
      skip()
      if (substr(doc, pos, 1) == ",") { pos++; continue }
      pos++
      return
    }
  }
  if (c == "[") {
    pos++
    i = 0
    while (1) {
      skip()
      if (substr(doc, pos, 1) == "]") { pos++; return }
      parse_value(path "." i)
      i++
      skip()
      if (substr(doc, pos, 1) == ",") { pos++; continue }
      pos++
      return
    }
  }
  if (c == "\"") { value[path] = parse_string(); return }
  token = substr(doc, pos)
  if (match(token, /^[-+0-9.eEa-z]+/)) {
    value[path] = substr(token, 1, RLENGTH)
    pos += RLENGTH
  } else {
    pos = len + 1 # not JSON: stop
  }
}

# "tick T, freq F" of a clock's state object (a PTP clock has no tick).
function state(p) {
  return ((p "tick") in value ? "tick " value[p "tick"] ", " : "") "freq " value[p "freq"]
}

function line(passed, figure, detail) {
  print (passed == "true" ? "PASS " : "FAIL ") name " " figure ": " detail
}

{ doc = doc $0 "\n" }

END {
  len = length(doc)
  pos = 1
  parse_value("")
  for (i = 0; ("frequency." i ".requested") in value; i++) {
    p = "frequency." i "."
    line(value[p "passed"], "frequency " (i + 1), "requested " value[p "requested"] " ppb, achieved " \
      value[p "achieved"] ", error " value[p "error"] ", tolerance " value[p "tolerance"])
  }
  for (i = 0; ("steps." i ".requested") in value; i++) {
    p = "steps." i "."
    line(value[p "passed"], "step " (i + 1), "requested " value[p "requested"] " ns, error " \
      value[p "error"] " ns, tolerance " value[p "tolerance"])
  }
  for (i = 0; ("clocks." i ".clock") in value; i++) {
    p = "clocks." i "."
    c = value[p "clock"]
    line(value[p "restored"], "clock " c, "found " state(p "found.") \
      "; put back " state(p "putBack.") ", stepped back " value[p "putBack.steppedBack"] " ns" \
      "; reads back " state(p "readBack.") (((p "notLearnt.0") in value) ? "; not learnt: " value[p "notLearnt.0"] : ""))
  }
  if ("readWindow" in value) {
    line(value["readWindow"] > 0 ? "true" : "false", "read window", value["readWindow"] " ns; initial offset " \
      (("initialOffset" in value) ? value["initialOffset"] " ns" : "not reported") \
      (("initialOffsetMethod" in value) ? " (" value["initialOffsetMethod"] ")" : ""))
  }
  print (("passed" in value) ? value["passed"] : "") > passed_file
}
