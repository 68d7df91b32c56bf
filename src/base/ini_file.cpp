#include "base/ini_file.h"

#include <atomic>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "base/durable_file.h"
#include "base/settings.h"
#include "base/text_encoding.h"

namespace drv {
namespace {

namespace fs = std::filesystem;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// One physical line: [begin, content_end) is its text without the line end,
// [content_end, end) its CR LF or LF (empty on a last line without one).
struct Line {
  std::size_t begin = 0;
  std::size_t content_end = 0;
  std::size_t end = 0;
};

std::vector<Line> SplitLines(std::string_view content) {
  std::vector<Line> lines;
  std::size_t pos = 0;
  while (pos < content.size()) {
    Line line;
    line.begin = pos;
    const std::size_t lf = content.find('\n', pos);
    if (lf == std::string_view::npos) {
      line.content_end = line.end = content.size();
    } else {
      line.end = lf + 1;
      line.content_end = (lf > pos && content[lf - 1] == '\r') ? lf - 1 : lf;
    }
    lines.push_back(line);
    pos = line.end;
  }
  return lines;
}

enum class LineKind { kOther, kSection, kKey };

struct ParsedLine {
  LineKind kind = LineKind::kOther;
  std::string_view name;   // section or key name, trimmed
  std::size_t value_pos = 0;  // offset in the line of the text after '=' (key lines)
};

ParsedLine ParseLine(std::string_view text) {
  ParsedLine parsed;
  std::size_t first = 0;
  while (first < text.size() && IsBlank(text[first])) ++first;
  if (first == text.size() || text[first] == ';') return parsed;
  if (text[first] == '[') {
    // A header without its ']' still opens the section named by the rest of the line.
    const std::size_t close = text.find(']', first + 1);
    const std::size_t stop = close == std::string_view::npos ? text.size() : close;
    parsed.kind = LineKind::kSection;
    parsed.name = Trim(text.substr(first + 1, stop - first - 1));
    return parsed;
  }
  const std::size_t eq = text.find('=', first);
  if (eq == std::string_view::npos) return parsed;
  parsed.name = Trim(text.substr(first, eq - first));
  if (parsed.name.empty()) return parsed;
  parsed.kind = LineKind::kKey;
  parsed.value_pos = eq + 1;
  return parsed;
}

std::string CleanValue(std::string_view raw) {
  // Callers of the profile reader get a C string: a NUL ends the value.
  const std::size_t nul = raw.find('\0');
  if (nul != std::string_view::npos) raw = raw.substr(0, nul);
  raw = Trim(raw);
  if (raw.size() > IniFile::kMaxValueLength) raw = raw.substr(0, IniFile::kMaxValueLength);
  return std::string(raw);
}

bool HasAny(std::string_view text, std::string_view chars) {
  return text.find_first_of(chars) != std::string_view::npos;
}

void CheckWritable(std::string_view section, std::string_view key, std::string_view value) {
  using namespace std::string_view_literals;
  const std::string_view breaks("\r\n\0", 3);
  if (section.empty() || HasAny(section, breaks) || HasAny(section, "]"sv) || Trim(section) != section) {
    throw std::runtime_error("INI section name \"" + std::string(section) + "\" cannot be written");
  }
  if (key.empty() || HasAny(key, breaks) || HasAny(key, "="sv) || Trim(key) != key || key.front() == ';' ||
      key.front() == '[') {
    throw std::runtime_error("INI key name \"" + std::string(key) + "\" cannot be written");
  }
  if (HasAny(value, breaks)) {
    throw std::runtime_error("INI value for \"" + std::string(key) + "\" cannot hold a line break");
  }
}

[[noreturn]] void ThrowIo(const std::string& what, const std::string& path, std::error_code error) {
  throw std::runtime_error(what + " \"" + path + "\": " + error.message());
}

std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The whole file, or nothing when it does not exist (or cannot be read, with `error` set).
std::optional<std::string> ReadAll(FileSystem& files, const std::string& path, FileInfo& info, std::error_code& error) {
  std::unique_ptr<ReadableFile> file;
  error = files.OpenRead(path, file);
  if (error) return std::nullopt;
  info = file->Info();
  std::string content;
  std::vector<uint8_t> buffer(8192);
  for (;;) {
    std::size_t got = 0;
    error = file->Read(buffer, got);
    if (error) return std::nullopt;
    if (got == 0) return content;
    content.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
  }
}

// The whole file, or nothing when it does not exist. Any other failure throws: a file we
// cannot read must not be replaced by one that holds only our key.
std::optional<std::string> ReadExisting(FileSystem& files, const std::string& path, FileInfo& info) {
  std::error_code error;
  std::optional<std::string> content = ReadAll(files, path, info, error);
  if (error == std::errc::no_such_file_or_directory) return std::nullopt;
  if (error) ThrowIo("cannot read settings file", path, error);
  return content;
}

// The path a chain of symbolic links ends at. A link to a missing file gives the missing
// name, so that the write creates the file the link points at. A loop is left to the open,
// which then fails.
std::string FollowLinks(FileSystem& files, const std::string& path) {
  fs::path current(path);
  constexpr int kMaxHops = 40;  // as the kernel's own limit
  for (int hop = 0; hop < kMaxHops; ++hop) {
    std::string target;
    if (files.ReadLink(current.string(), target)) break;
    const fs::path next(target);
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return current.string();
}

// A temporary name no other writer uses at the same time: the creation is exclusive, so a
// name in use only costs another try.
std::string TempName(const fs::path& folder, const fs::path& target) {
  static const unsigned process_mark = std::random_device{}();
  static std::atomic<unsigned> counter{0};
  return (folder / ("." + target.filename().string() + "." + std::to_string(process_mark) + "." +
                    std::to_string(counter.fetch_add(1)) + ".tmp"))
      .string();
}

// The safe write: the new content goes to a temporary file beside the original, which
// takes the original's owner and mode and is then renamed over it, so a failure at any
// point leaves the old file whole. Returns false, having changed nothing, when the folder
// will not have it (no temporary file can be made there, or no rename) or when the owner
// cannot be kept; the caller then rewrites the file in place. Throws when the data itself
// cannot be written (a full disk), since the file in place would fare no better.
bool TryReplaceFile(FileSystem& files, const std::string& path, const std::string& content, bool has_original) {
  const fs::path target(path);
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  constexpr unsigned kNameAttempts = 10;
  for (unsigned attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string temp = TempName(folder, target);
    const durable::WriteResult written = durable::WriteFile(
        files, temp, content, {.exclusive = true, .owner_like = has_original ? path : std::string()});
    if (written.failed_at == durable::Step::kOpen && written.error == std::errc::file_exists) continue;
    if (written.failed_at == durable::Step::kOpen || written.failed_at == durable::Step::kOwner) return false;
    if (!written) ThrowIo("cannot write settings file", path, written.error);
    // A file mounted on its own cannot be renamed over (EBUSY), but can be written.
    if (files.Replace(temp, path)) {
      files.Remove(temp);
      return false;
    }
    // Make the rename itself durable; a failure here no longer loses anything.
    files.SyncFolder(folder.string());
    return true;
  }
  return false;
}

}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

IniFile IniFile::Load(FileSystem& files, const std::string& path) {
  FileInfo info;
  std::error_code error;
  std::optional<std::string> bytes = ReadAll(files, path, info, error);
  return bytes ? FromBytes(std::move(*bytes)) : IniFile{};
}

IniFile IniFile::FromBytes(std::string bytes) {
  IniFile ini;
  if (bytes.starts_with(kUtf8Bom)) {
    ini.utf8_marked_ = true;
    bytes = Utf8ToCp1251(std::string_view(bytes).substr(kUtf8Bom.size()));
  }
  const bool looks_utf8 = !ini.utf8_marked_ && HasNonAscii(bytes) && IsValidUtf8(bytes);
  Section* current = nullptr;
  for (const Line& line : SplitLines(bytes)) {
    const std::string_view text(bytes.data() + line.begin, line.content_end - line.begin);
    const ParsedLine parsed = ParseLine(text);
    if (parsed.kind == LineKind::kSection) {
      ini.sections_.push_back(Section{std::string(parsed.name), {}});
      current = &ini.sections_.back();
    } else if (parsed.kind == LineKind::kKey && current != nullptr) {
      current->entries.push_back(Entry{std::string(parsed.name), CleanValue(text.substr(parsed.value_pos))});
      if (looks_utf8 && HasNonAscii(current->entries.back().value)) {
        ini.utf8_looking_keys_.push_back("[" + current->name + "] " + current->entries.back().key);
      }
    }
  }
  return ini;
}

const IniFile::Section* IniFile::FindSection(std::string_view name) const {
  for (const Section& section : sections_) {
    if (EqualsNoCase(section.name, name)) return &section;
  }
  return nullptr;
}

std::optional<std::string> IniFile::Find(std::string_view section, std::string_view key) const {
  const Section* found = FindSection(section);
  if (found == nullptr) return std::nullopt;
  for (const Entry& entry : found->entries) {
    if (EqualsNoCase(entry.key, key)) return entry.value;
  }
  return std::nullopt;
}

std::string IniFile::ReadString(std::string_view section, std::string_view key, const std::string& fallback) const {
  auto value = Find(section, key);
  return value ? std::move(*value) : fallback;
}

int32_t IniFile::ReadInteger(std::string_view section, std::string_view key, int32_t fallback) const {
  const auto value = Find(section, key);
  return value ? TextToIntOr(*value, fallback) : fallback;
}

bool IniFile::ReadBool(std::string_view section, std::string_view key, bool fallback) const {
  return ReadInteger(section, key, fallback ? 1 : 0) != 0;
}

std::vector<std::string> IniFile::Keys(std::string_view section) const {
  std::vector<std::string> keys;
  const Section* found = FindSection(section);
  if (found == nullptr) return keys;
  for (const Entry& entry : found->entries) {
    bool seen = false;
    for (const std::string& key : keys) seen = seen || EqualsNoCase(key, entry.key);
    if (!seen) keys.push_back(entry.key);
  }
  return keys;
}

std::vector<std::string> IniFile::Sections() const {
  std::vector<std::string> names;
  for (const Section& section : sections_) names.push_back(section.name);
  return names;
}

namespace {

// WithValue on content without the mark.
std::string WithValueInBytes(const std::string& content, std::string_view section, std::string_view key,
                             std::string_view value) {
  // New lines take the line end the file already uses.
  const std::size_t first_lf = content.find('\n');
  const std::string eol = (first_lf == std::string::npos || (first_lf > 0 && content[first_lf - 1] == '\r'))
                              ? std::string("\r\n")
                              : std::string("\n");
  const std::string key_line = std::string(key) + "=" + std::string(value);

  bool in_target = false;
  bool target_seen = false;
  std::size_t insert_at = 0;       // end of the target section's header or last key line
  bool insert_needs_eol = false;   // that line is the file's last and has no line end
  const auto add_key = [&]() {
    std::string result = content;
    result.insert(insert_at, insert_needs_eol ? eol + key_line : key_line + eol);
    return result;
  };

  for (const Line& line : SplitLines(content)) {
    const std::string_view text(content.data() + line.begin, line.content_end - line.begin);
    const ParsedLine parsed = ParseLine(text);
    if (parsed.kind == LineKind::kSection) {
      if (in_target) return add_key();
      if (!target_seen && EqualsNoCase(parsed.name, section)) {
        in_target = target_seen = true;
        insert_at = line.end;
        insert_needs_eol = line.end == line.content_end;
      }
      continue;
    }
    if (!in_target) continue;
    if (parsed.kind == LineKind::kKey && EqualsNoCase(parsed.name, key)) {
      // Keep the key as spelt and the blanks after '='; replace the rest of the line.
      std::size_t start = line.begin + parsed.value_pos;
      while (start < line.content_end && IsBlank(content[start])) ++start;
      std::string result = content;
      result.replace(start, line.content_end - start, value);
      return result;
    }
    // After the section's last key, so comments and blank lines before the next section
    // stay with it.
    if (parsed.kind == LineKind::kKey) {
      insert_at = line.end;
      insert_needs_eol = line.end == line.content_end;
    }
  }
  if (in_target) return add_key();

  std::string result = content;
  if (!result.empty() && result.back() != '\n') result += eol;
  result += "[" + std::string(section) + "]" + eol + key_line + eol;
  return result;
}

}  // namespace

std::string IniFile::WithValue(const std::string& content, std::string_view section, std::string_view key,
                               std::string_view cp1251_value) {
  CheckWritable(section, key, cp1251_value);
  // A file marked as UTF-8 stays UTF-8, its mark in front.
  if (content.starts_with(kUtf8Bom)) {
    // Section and key too: the file is read back through the same conversion.
    return std::string(kUtf8Bom) + WithValueInBytes(content.substr(kUtf8Bom.size()), Cp1251ToUtf8(std::string(section)),
                                                    Cp1251ToUtf8(std::string(key)), Cp1251ToUtf8(cp1251_value));
  }
  return WithValueInBytes(content, section, key, cp1251_value);
}

void IniFile::WriteString(FileSystem& files, const std::string& path, std::string_view section, std::string_view key,
                          std::string_view value) {
  // Through a symbolic link the file it points at is written; the link stays a link.
  const std::string target = FollowLinks(files, path);
  FileInfo info;
  const std::optional<std::string> content = ReadExisting(files, target, info);
  const std::string updated = WithValue(content.value_or(std::string()), section, key, value);
  // A rename would part a hard-linked file from its other names.
  const bool linked_elsewhere = content && info.links > 1;
  if (!linked_elsewhere && TryReplaceFile(files, target, updated, content.has_value())) return;
  if (const std::error_code error = files.RewriteInPlace(target, Bytes(updated))) {
    ThrowIo("cannot write settings file", target, error);
  }
}

}  // namespace drv
