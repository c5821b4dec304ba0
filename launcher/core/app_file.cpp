#include "app_file.hpp"

#include "split_words.hpp"

namespace zr {

std::string parse_app_file(const std::string& path, const std::string& text, int32_t max_np,
                           const AddVariable& add_variable, std::vector<AppPart>* parts) {
  size_t start = 0;
  int line_number = 0;
  const size_t before = parts->size();
  while (start < text.size()) {
    ++line_number;
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> words;
    for (std::string& w : split_words(line)) {
      if (w[0] == '#') break;
      words.push_back(std::move(w));
    }
    if (words.empty()) continue;
    AppPart part;
    const std::string why = parse_one_part(words, max_np, add_variable, &part);
    if (!why.empty()) return path + ":" + std::to_string(line_number) + ": " + why;
    parts->push_back(std::move(part));
  }
  if (parts->size() == before) return path + ": no part in the file";
  return "";
}

std::string read_app_file(const std::string& path, const ReadFile& read_file, int32_t max_np,
                          const AddVariable& add_variable, std::vector<AppPart>* parts) {
  std::string text, error;
  if (!read_file(path, &text, &error)) return path + ": " + error;
  return parse_app_file(path, text, max_np, add_variable, parts);
}

}  // namespace zr
