// One line of the PMI-1 text protocol that MPI libraries speak on the
// descriptor named by PMI_FD: "cmd=NAME key=value ...\n" from the rank,
// "cmd=REPLY rc=0 key=value ...\n" back. Pure text in, text out.
#pragma once

#include <stddef.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zr {

// The maxima a rank learns from get_maxes. Clients size their buffers with
// them, terminating zero included, so the longest accepted text is one less.
// The values MPI libraries commonly get from launchers, so that a program
// splits its values the same way under any of them.
constexpr size_t kPmi1KvsNameMax = 256;
constexpr size_t kPmi1KeyMax = 64;
constexpr size_t kPmi1ValueMax = 1024;
// Longest request line, newline excluded: a put with every field at its
// maximum fits, with room to spare for the command words.
constexpr size_t kPmi1LineMax = 2048;

struct Pmi1Field {
  std::string_view key;
  std::string_view value;
};

// A parsed request; the views point into the text given to the parser.
struct Pmi1Line {
  // The name after "cmd=" or, for the multi-line form, after "mcmd=".
  std::string_view command;
  bool multi_line = false;
  // Every field but the command's own, in order.
  std::vector<Pmi1Field> fields;

  // The value of a field, or nullptr when absent.
  const std::string_view* find(std::string_view key) const;
};

// Parses one line without its newline. Fields are separated by runs of
// spaces or tabs and may come in any order; a word without '=' continues
// the value before it (so "message=two words" stays one field). Empty when
// the line parses, else what is wrong (lower case, for a message).
std::string parse_pmi1_line(std::string_view line, Pmi1Line* out);

// A line in a multi-line command's body: "key=value" or the closing
// "endcmd". Only its end matters to a server that refuses the command.
bool is_pmi1_multi_line_end(std::string_view line);

// "cmd=NAME k1=v1 k2=v2\n".
std::string pmi1_reply(std::string_view command,
                       std::initializer_list<std::pair<std::string_view, std::string_view>> fields = {});

// A failed request's reply: "cmd=NAME rc=-1 msg=TEXT\n", spaces in the text
// turned into underscores since clients split fields at spaces.
std::string pmi1_error_reply(std::string_view command, std::string_view message);
// The same with "info=TEXT" too, for requests whose older clients judge
// the reply by info alone (info=ok on success) and print it as the reason.
std::string pmi1_info_error_reply(std::string_view command, std::string_view message);
// Text as one field's value: blanks turned into underscores.
std::string pmi1_field_text(std::string_view text);

// At most max_bytes of text for a message about what a rank sent: bytes
// outside printable ASCII become \xNN, and "..." marks a cut.
std::string pmi1_excerpt(std::string_view bytes, size_t max_bytes = 80);

// Integers as PMI-1 writes them: optional sign, decimal digits, within int.
bool parse_pmi1_int(std::string_view text, int* out);

}  // namespace zr
