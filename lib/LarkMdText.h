// Text taken from a finding, made to show as itself in a card's lark_md.
//
// Whoever acts on a resource chooses some of a finding's text (object keys,
// user names, process names, user agents), and a title may embed it. In
// lark_md, `<at id=all></at>` mentions everyone (and a group that forbids
// it refuses the whole card), `[text](url)` is a disguised link and `<font>`
// a colour. Feishu documents HTML numeric entities for showing its syntax
// characters literally; only those that open a tag or a link are written
// so: its table of entities lists no "&" (a lone "&" acts as nothing, and
// "Command & Control" must read the same everywhere on the card), and
// whether a div's lark_md decodes the other entities is not documented, so
// an escaped "_" or "(" could show as "&#95;".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The most characters (code points) of one value that a card shows.
inline constexpr std::size_t kMaxValueChars = 256;

// Appends `value` as one line: "<" ">" "[" "]" written as &#60; &#62; &#91;
// &#93;, and each line break (LF, CR, CRLF, U+0085, U+2028, U+2029) as one
// space, so that no text of a finding draws a line that reads as the
// card's own. Every other byte, "&" among them, stays: a value without
// those is appended as it is.
void AppendLarkMdLine(std::string& out, std::string_view value);

// `value` cut to kMaxValueChars code points (the last one then "…"), and
// written as AppendLarkMdLine writes it.
std::string LarkMdLiteral(std::string_view value);
