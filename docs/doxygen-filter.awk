# Doxygen input filter: our headers document declarations with plain `//`
# comments. This turns them into Doxygen's `///` form on the way in (the
# sources stay as they are) and escapes the characters Doxygen would read as
# commands or markup, so that a comment shows as written.
function escape(text,    out, i, c) {
  out = ""
  for (i = 1; i <= length(text); i++) {
    c = substr(text, i, 1)
    if (index("\\@<>&#%$", c)) out = out "\\" c
    else out = out c
  }
  return out
}
# In a Markdown page Doxygen reads an at sign as a command even inside a
# code span, so such a span is written as HTML with its characters escaped.
function md_span(span) {
  return "<code>" escape(span) "</code>"
}
md {
  out = ""
  rest = $0
  while (match(rest, /`[^`]*`/)) {
    before = substr(rest, 1, RSTART - 1)
    span = substr(rest, RSTART, RLENGTH)
    rest = substr(rest, RSTART + RLENGTH)
    gsub(/@/, "\\@", before)
    if (index(span, "@")) span = md_span(substr(span, 2, length(span) - 2))
    out = out before span
  }
  gsub(/@/, "\\@", rest)
  print out rest
  next
}
BEGIN { seen_code = 0; in_file_comment = 0 }
{
  line = $0
  if (match(line, /^[ \t]*\/\/[^\/]/) || match(line, /^[ \t]*\/\/$/)) {
    indent = substr(line, 1, index(line, "//") - 1)
    text = substr(line, index(line, "//") + 2)
    if (!seen_code && !in_file_comment) {
      print "/// @file"
      in_file_comment = 1
    }
    print indent "///" escape(text)
    next
  }
  if (line !~ /^[ \t]*$/) seen_code = 1
  in_file_comment = 0
  # A comment after a declaration on the same line documents that member.
  if (match(line, /[;,{][ \t]+\/\/ /)) {
    at = RSTART + RLENGTH - 3
    code = substr(line, 1, at - 1)
    text = substr(line, at + 2)
    print code "///<" escape(text)
    next
  }
  print line
}
