/*
 * Builds Settings from the INI file. LoadSettings loads the file once, reports unknown names and
 * UTF-8-looking keys, then reads each key through CheckedReader. CheckedReader returns the default
 * for an absent key and, for a present but unreadable one, appends an operator message naming the
 * value used instead. TextToIntOr and ParseTimeOfDay are the parsers behind those reads. The
 * remaining functions read [ServerHost] on their own, write [port] ComPort back, and test whether
 * the spool folder accepts a new file.
 */
#include "base/settings.h"

#include <cstdint>
#include <initializer_list>
#include <random>
#include <string_view>

#include "base/date_time.h"
#include "base/ini_file.h"
#include "base/text_encoding.h"

namespace drv {
namespace {

constexpr std::string_view kPort = "port";
constexpr std::string_view kMain = "main";
constexpr std::string_view kServerHost = "ServerHost";
constexpr std::string_view kComMap = "ComMap";

// Only ASCII a to z change; bytes from 0x80 up, such as Windows-1251 letters, stay as they are.
std::string UpperAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// A value quoted in an operator message (UTF-8): at most 40 characters.
std::string Quoted(std::string_view raw) {
  constexpr std::size_t kShown = 40;
  // The cut is made on raw bytes before conversion; one Windows-1251 byte is one character, so 40
  // bytes are 40 characters.
  std::string text = Cp1251ToUtf8(raw.substr(0, kShown));
  if (raw.size() > kShown) text += "...";
  return text;
}

struct KnownSection {
  std::string_view name;
  std::vector<std::string_view> keys;  // empty: any key (a map)
};

// Built once on the first call; CheckNames matches section and key names against it without regard
// to ASCII case.
const std::vector<KnownSection>& KnownSections() {
  static const std::vector<KnownSection> known = {
      {kPort, {"ComPort", "BaudRate", "DataBits", "Parity", "StopBits", "DTR"}},
      {kMain,
       {"Reg", "Log", "SendK8", "NotSendToDiskK8", "FirstNumber", "PathForSoob", "Attention", "Caption", "LogMaxKB",
        "LogFiles", "MetricsFile"}},
      {kServerHost, {"Address", "Port"}},
      {kComMap, {}},
  };
  return known;
}

// Reads values, naming each that cannot be read with the value used instead.
class CheckedReader {
 public:
  CheckedReader(const IniFile& ini, std::vector<std::string>* problems) : ini_(ini), problems_(problems) {}

  // Does nothing when no problem list was given, so reads stay silent.
  void Unreadable(std::string_view section, std::string_view key, std::string_view raw, const std::string& used) {
    if (problems_ == nullptr) return;
    problems_->push_back("Настройка [" + std::string(section) + "] " + std::string(key) + "=" + Quoted(raw) +
                         " не читается, используется " + used);
  }

  int32_t Integer(std::string_view section, std::string_view key, int32_t fallback) {
    const auto raw = ini_.Find(section, key);
    if (!raw) return fallback;
    // Two different fallbacks tell an unreadable text from one that reads as the fallback.
    const int32_t value = TextToIntOr(*raw, 0);
    // Example: "0" gives 0 with both fallbacks and is kept; "abc" gives 0 and then 1, so it is
    // reported and the fallback returned.
    if (value == 0 && TextToIntOr(*raw, 1) == 1) {
      Unreadable(section, key, *raw, std::to_string(fallback));
      return fallback;
    }
    return value;
  }

  bool Bool(std::string_view section, std::string_view key, bool fallback) {
    // The fallback goes in as 1 or 0, and any non-zero integer, such as 2 or -1, reads as true.
    return Integer(section, key, fallback ? 1 : 0) != 0;
  }

  // A positive integer, kept as written.
  std::string PositiveNumber(std::string_view section, std::string_view key, const std::string& fallback) {
    const auto raw = ini_.Find(section, key);
    if (!raw) return fallback;
    // The text is returned, not the parsed number, so "$2580" is kept as written; "0", "-5" or
    // "abc" give the fallback and a report.
    if (TextToIntOr(*raw, 0) > 0) return *raw;
    Unreadable(section, key, *raw, fallback);
    return fallback;
  }

  // A text that must be one of `accepted` (exactly, as the port reads it).
  std::string OneOf(std::string_view section, std::string_view key, const std::string& fallback,
                    std::initializer_list<std::string_view> accepted) {
    const auto raw = ini_.Find(section, key);
    if (!raw) return fallback;
    for (const std::string_view text : accepted) {
      // The comparison is case-sensitive: "n" is not accepted for Parity.
      if (*raw == text) return *raw;
    }
    Unreadable(section, key, *raw, fallback);
    return fallback;
  }

 private:
  const IniFile& ini_;
  std::vector<std::string>* problems_;
};

void CheckNames(const IniFile& ini, std::vector<std::string>& problems) {
  for (const std::string& section : ini.Sections()) {
    const KnownSection* known = nullptr;
    for (const KnownSection& candidate : KnownSections()) {
      if (EqualsNoCase(candidate.name, section)) known = &candidate;
    }
    if (known == nullptr) {
      problems.push_back("Неизвестный раздел [" + Quoted(section) + "], не используется");
      continue;
    }
    // A section whose key list is empty, such as [ComMap], takes any key name.
    if (known->keys.empty()) continue;
    for (const std::string& key : ini.Keys(section)) {
      bool found = false;
      for (const std::string_view name : known->keys) found = found || EqualsNoCase(name, key);
      if (!found) {
        problems.push_back("Неизвестная настройка [" + std::string(known->name) + "] " + Quoted(key) +
                           ", не используется");
      }
    }
  }
}

void CheckEncoding(const IniFile& ini, std::vector<std::string>& problems) {
  const auto& keys = ini.Utf8LookingKeys();
  if (keys.empty()) return;
  std::string names;
  // Keys are joined with ", ", and Quoted cuts each to 40 characters.
  for (const std::string& key : keys) names += (names.empty() ? "" : ", ") + Quoted(key);
  problems.push_back("Файл настроек читается в кодировке Windows-1251, но записан как UTF-8 (" + names +
                     "); сохраните его в Windows-1251 или в UTF-8 с меткой BOM");
}

// Reads up to `digits` decimal digits (at least one) from text at pos.
bool ReadField(std::string_view text, std::size_t& pos, std::size_t digits, int& value) {
  const std::size_t start = pos;
  value = 0;
  // Stops at the first non-digit or after `digits` digits, so "123" read with 2 leaves pos on the
  // '3'.
  while (pos < text.size() && pos - start < digits && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + (text[pos] - '0');
    ++pos;
  }
  return pos > start;
}

}  // namespace

// Example: "  -12" skips two spaces, takes the sign and gives -12; "12 " fails on the trailing
// space; "0x" alone and "-" alone reach the end before any digit and give the fallback.
int32_t TextToIntOr(std::string_view text, int32_t fallback) {
  std::size_t pos = 0;
  // Spaces only: a tab is a character like any other and spoils the number.
  while (pos < text.size() && text[pos] == ' ') ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  bool hex = false;
  if (pos < text.size() && (text[pos] == '$' || text[pos] == 'x' || text[pos] == 'X')) {
    hex = true;
    pos += 1;
  } else if (pos + 1 < text.size() && text[pos] == '0' && (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
    hex = true;
    pos += 2;
  }
  if (pos == text.size()) return fallback;

  // Hexadecimal may fill all 32 bits ($FFFFFFFF is -1); decimal must fit a signed 32-bit value.
  const uint64_t limit = hex ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
  uint64_t magnitude = 0;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return fallback;
    }
    magnitude = magnitude * (hex ? 16u : 10u) + digit;
    // Checked after every digit, so magnitude never exceeds 0xFFFFFFFF before the next multiply
    // and the 64-bit value cannot wrap.
    if (magnitude > limit) return fallback;
  }
  auto bits = static_cast<uint32_t>(magnitude);
  // Negation is done in unsigned 32-bit arithmetic: "-2147483648" has magnitude 0x80000000 and
  // stays 0x80000000, the least int32_t; "-$1" gives 0xFFFFFFFF, which is -1.
  if (negative) bits = 0u - bits;
  return static_cast<int32_t>(bits);
}

bool ParseTimeOfDay(const std::string& text, DateTime& span) {
  std::size_t pos = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
  // Hour and minute take one or two digits each, so "9:05" and "09:5" both read as 9 hours 5
  // minutes.
  if (!ReadField(text, pos, 2, hour) || pos >= text.size() || text[pos++] != ':') return false;
  if (!ReadField(text, pos, 2, minute)) return false;
  if (pos < text.size()) {
    if (text[pos++] != ':' || !ReadField(text, pos, 2, second)) return false;
    if (pos < text.size()) {
      if (text[pos++] != '.') return false;
      // Example: "12:30:00.25" reads 25 from two digits, and one multiply by 10 below gives 250
      // ms.
      const std::size_t start = pos;
      if (!ReadField(text, pos, 3, millisecond)) return false;
      // ".5" is half a second, as a fraction is read.
      for (std::size_t n = pos - start; n < 3; ++n) millisecond *= 10;
      if (pos != text.size()) return false;
    }
  }
  // The range is checked only after parsing, so "24:00" and "10:60" are well-formed but rejected.
  if (hour > 23 || minute > 59 || second > 59) return false;
  const int64_t ms = ((int64_t{hour} * 60 + minute) * 60 + second) * 1000 + millisecond;
  // Example: "0:10" is 600000 ms, which is divided by kMsPerDay to give the span in days that
  // Attention holds.
  span = static_cast<double>(ms) / kMsPerDay;
  return true;
}

std::string NormaliseReg(const std::string& value) {
  if (value.empty()) return value;
  std::string result = value;
  // Example: "1,2" becomes ",1,2,", while "," already starts and ends with a comma and stays one
  // character.
  if (result.front() != ',') result.insert(result.begin(), ',');
  if (result.back() != ',') result.push_back(',');
  return result;
}

Settings LoadSettings(FileSystem& files, const std::string& ini_path, std::vector<std::string>* problems) {
  const IniFile ini = IniFile::Load(files, ini_path);
  // The name and encoding checks run only when a problem list is given; CheckedReader below also
  // stays silent without one.
  if (problems != nullptr) {
    CheckEncoding(ini, *problems);
    CheckNames(ini, *problems);
  }
  CheckedReader read(ini, problems);
  Settings s;
  // ComPort, Reg, PathForSoob, Caption and MetricsFile are read as plain text, so any value is
  // taken and none is reported.
  s.ComPort = ini.ReadString(kPort, "ComPort", s.ComPort);
  s.BaudRate = read.PositiveNumber(kPort, "BaudRate", s.BaudRate);
  s.DataBits = read.OneOf(kPort, "DataBits", s.DataBits, {"5", "6", "7", "8"});
  s.Parity = read.OneOf(kPort, "Parity", s.Parity, {"N", "E", "O", "M", "S"});
  s.StopBits = read.OneOf(kPort, "StopBits", s.StopBits, {"1", "1.5", "2"});
  s.DTR = read.Bool(kPort, "DTR", s.DTR);
  s.Reg = NormaliseReg(ini.ReadString(kMain, "Reg", s.Reg));
  s.Log = read.Bool(kMain, "Log", s.Log);
  s.SendK8 = read.Bool(kMain, "SendK8", s.SendK8);
  s.NotSendToDiskK8 = read.Bool(kMain, "NotSendToDiskK8", s.NotSendToDiskK8);
  s.FirstNumber = read.Integer(kMain, "FirstNumber", s.FirstNumber);
  s.PathForSoob = ini.ReadString(kMain, "PathForSoob", s.PathForSoob);

  // A bad Attention keeps the default so that start-up still opens the port and the link.
  if (const auto attention = ini.Find(kMain, "Attention")) {
    DateTime span = 0;
    if (ParseTimeOfDay(*attention, span)) {
      s.Attention = span;
    } else {
      read.Unreadable(kMain, "Attention", *attention, FormatTime(s.Attention));
    }
  }

  s.Caption = ini.ReadString(kMain, "Caption", s.Caption);
  s.LogMaxKB = read.Integer(kMain, "LogMaxKB", s.LogMaxKB);
  s.LogFiles = read.Integer(kMain, "LogFiles", s.LogFiles);
  s.MetricsFile = ini.ReadString(kMain, "MetricsFile", s.MetricsFile);
  // The result is discarded: this read only reports an unreadable [ServerHost] Port, which
  // LoadServerHost reads separately.
  read.Integer(kServerHost, "Port", ServerHostSettings{}.Port);

  for (const std::string& key : ini.Keys(kComMap)) {
    // Keys are stored upper-cased, so a "com3" key is found as "COM3"; each value is looked up
    // with the key as the file spells it.
    s.ComMap.emplace(UpperAscii(key), ini.ReadString(kComMap, key, std::string()));
  }
  return s;
}

std::string SpoolFolderOf(const std::string& prefix) { return SplitPrefix(prefix).folder; }

std::optional<std::string> SpoolFolderProblem(FileSystem& files, const std::string& prefix) {
  const auto [folder, folder_prefix, name_part] = SplitPrefix(prefix);
  // Created once and shared by every call; its number keeps the probe names of separate checks
  // apart.
  static std::random_device entropy;
  // Not "*.tmp": those are the spool's own temporary files, which it recovers at start.
  const std::string probe = folder_prefix + ".drvlarna-write-check." + std::to_string(entropy());
  std::unique_ptr<WritableFile> file;
  const std::error_code error = files.CreateNew(probe, file);
  // Success means the folder accepted a new file, so the probe is closed and removed again.
  if (!error) {
    file->Close();
    files.Remove(probe);
    return std::nullopt;
  }
  const std::string shown = folder.size() > 1 && folder_prefix == folder ? folder.substr(0, folder.size() - 1) : folder;
  return "Папка спула " + Cp1251ToUtf8(shown) + " недоступна для записи (" + error.message() +
         "): события при отключённом сервере сохранять некуда";
}

ServerHostSettings LoadServerHost(FileSystem& files, const std::string& ini_path) {
  const IniFile ini = IniFile::Load(files, ini_path);
  ServerHostSettings host;
  host.Address = ini.ReadString(kServerHost, "Address", host.Address);
  // Unlike LoadSettings, an unreadable Port here falls back silently through ReadInteger.
  host.Port = ini.ReadInteger(kServerHost, "Port", host.Port);
  return host;
}

void SaveComPort(FileSystem& files, const std::string& ini_path, const std::string& com_port) {
  IniFile::WriteString(files, ini_path, kPort, "ComPort", com_port);
}

}  // namespace drv
