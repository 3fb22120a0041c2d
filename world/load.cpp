/*
 * Reads the two text inputs of a load run: a load file of per-cycle I/O accesses and a stimulus
 * file of timed input settings. readInputFile bounds the file and splits it into lines, LineReader
 * hands out the words of each line without its # comment, and parseLoad and parseStimulus check
 * every line, stopping at the first fault with file, line and field. LoadOp::fill produces an
 * output access's bytes for a given cycle. The file also builds the default load and a lower bound
 * on a board's port accesses for a load.
 */
#include "load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

// Accepts plain decimal, or hex after 0x or 0X, with no sign or spaces; the empty string and a
// bare "0x" are refused. The check refuses before v * base + digit could pass max. With max 255
// and "256", v is 25 at the last digit, (255 - 6) / 10 is 24, and the text is refused. The digit >
// max test keeps max - digit from wrapping.
bool parseNumber(const std::string& text, std::uint64_t max, std::uint64_t& value) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::size_t from = hex ? 2 : 0;
  if (text.size() == from) return false;
  std::uint64_t v = 0;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (hex && c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (hex && c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return false;
    const std::uint64_t base = hex ? 16 : 10;
    if (digit > max || v > (max - digit) / base) return false;
    v = v * base + digit;
  }
  value = v;
  return true;
}

// Shows at most 40 characters, with each one outside printable ASCII as '?'. A 50-character text
// ends in "...' (50 characters)".
std::string quoted(const std::string& text) {
  constexpr std::size_t kMost = 40;
  std::string s = "'";
  for (std::size_t i = 0; i < text.size() && i < kMost; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    s += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  }
  if (text.size() > kMost)
    s += "...' (" + std::to_string(text.size()) + " characters)";
  else
    s += "'";
  return s;
}

bool readInputFile(const std::string& path, const char* what, std::vector<std::string>& lines, std::string& error) {
  // Without blocking: a FIFO or a terminal named as an input file must not
  // hang the open; it is refused below as no regular file.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = path + ": cannot read the " + what + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  const auto fail = [&](const std::string& why) {
    error = path + ": " + why;
    close(fd);
    return false;
  };
  if (fstat(fd, &st) != 0) return fail(std::string("cannot read the ") + what + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode))
    return fail(std::string("the ") + what + " is not a regular file" + (S_ISDIR(st.st_mode) ? " (a directory)" : "") +
                "; it must be one");
  const std::string tooLarge = std::string("the ") + what + " is larger than " + std::to_string(kMaxInputFileBytes) +
                               " bytes (1 MiB), the most an input file may hold";
  // A file over the limit by its stat size is refused before anything is read.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxInputFileBytes) return fail(tooLarge);
  // The size is checked again while reading: the file may grow meanwhile.
  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  while (got <= kMaxInputFileBytes) {
    if (got == text.size()) text.resize(std::min<std::size_t>(2 * text.size(), kMaxInputFileBytes + 1));
    const ssize_t n = read(fd, &text[got], text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("cannot read the ") + what + ": " + std::strerror(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxInputFileBytes) return fail(tooLarge);
  close(fd);
  // Lines are split at '\n' with one trailing '\r' removed. A final newline adds no empty line,
  // but "a\n\nb" gives three lines, and an empty file gives none. The count check runs before each
  // line is added, so exactly kMaxInputFileLines lines pass.
  text.resize(got);
  lines.clear();
  for (std::size_t at = 0; at < text.size();) {
    if (lines.size() == static_cast<std::size_t>(kMaxInputFileLines)) {
      error = path + ": the " + what + " has more than " + std::to_string(kMaxInputFileLines) +
              " lines, the most an input file may have";
      return false;
    }
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    at = end + 1;
  }
  return true;
}

namespace {

// line counts the lines consumed, so after next() it is the 1-based number of the line just
// returned, and fail reports that line.
struct LineReader {
  std::string path;
  std::vector<std::string> lines;
  int line = 0;
  std::string error;
  bool fail(const std::string& field, const std::string& what) {
    error = path + ":" + std::to_string(line) + ": " + field + ": " + what;
    return false;
  }
  // The words of the next line that has any, without its comment.
  bool next(std::vector<std::string>& words) {
    while (static_cast<std::size_t>(line) < lines.size()) {
      std::string text = lines[static_cast<std::size_t>(line++)];
      if (const std::size_t hash = text.find('#'); hash != std::string::npos) text.erase(hash);
      std::istringstream ss(text);
      words.clear();
      for (std::string w; ss >> w;) words.push_back(w);
      if (!words.empty()) return true;
    }
    return false;
  }
};

}  // namespace

// Writes size bytes for a block access and one byte for a bit access. For a table with set cycles
// 5 and 10, cycle 7 takes row 0, cycle 12 takes row 1 and cycle 4 gives zeros. Rows lie back to
// back, n bytes each.
void LoadOp::fill(std::uint64_t c, std::uint8_t* out) const {
  const std::uint32_t n = bit ? 1 : size;
  if (value == Table) {
    // The last set line at or before cycle c; zeros before the first.
    const auto at = std::upper_bound(table->cycles.begin(), table->cycles.end(), c);
    if (at == table->cycles.begin()) {
      std::memset(out, 0, n);
    } else {
      const auto k = static_cast<std::size_t>(at - table->cycles.begin()) - 1;
      std::memcpy(out, table->bytes.data() + k * n, n);
    }
    return;
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint8_t v = 0;
    switch (value) {
      // At cycle 3, Light gives block byte 0 the value 1 << 3 = 0x08; a Light bit is 1 only in
      // cycles equal to its index modulo 16. Count bytes are c + i and a Count bit toggles each
      // cycle.
      case Light: v = bit ? (c % 16 == static_cast<std::uint64_t>(index) % 16 ? 1 : 0) : static_cast<std::uint8_t>(1u << ((c + i) % 8)); break;
      case Count: v = bit ? static_cast<std::uint8_t>(c % 2) : static_cast<std::uint8_t>(c + i); break;
      case Half:
        // Even-indexed Half bits stay 1 and odd ones toggle. Half block bytes alternate 0x5A with
        // 3c + i.
        v = bit ? (index % 2 == 0 ? 1 : static_cast<std::uint8_t>(c % 2))
                : (i % 2 == 0 ? 0x5A : static_cast<std::uint8_t>(3 * c + i));
        break;
      case Constant: v = constant; break;
      case Table:
        break;  // above
    }
    out[i] = v;
  }
  // A bit access's value is moved to its place in its byte: address 13 is bit 5, so 1 becomes
  // 0x20.
  if (bit) out[0] = static_cast<std::uint8_t>((out[0] & 1) << (address % 8));
}

// Appended piece by piece: GCC 12 at -O3 warns of overlapping copies
// (-Wrestrict) in the operator+ chain that says the same.
std::string LoadOp::text() const {
  // Gives the access as its load file line without VALUE, e.g. "out block 16 32", for error
  // messages.
  std::string s = dir == In ? "in " : "out ";
  s += bit ? "bit " : "block ";
  s += std::to_string(address);
  if (!bit) {
    s += ' ';
    s += std::to_string(size);
  }
  return s;
}

namespace {

const std::string kNumbers = " (decimal, or hexadecimal with 0x)";

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "set CYCLE HEX" of the table op above it.
bool parseSet(LineReader& r, const std::vector<std::string>& w, LoadOp* op, LoadTable* table) {
  // op is null when the last access line was not an out line with VALUE table, or when there is
  // none yet.
  if (op == nullptr) return r.fail("set", "a set line follows an out line whose VALUE is table");
  if (w.size() != 3) return r.fail("fields", "set CYCLE HEX");
  std::uint64_t cycle = 0;
  if (!parseNumber(w[1], 10000000, cycle) || cycle == 0)
    return r.fail("CYCLE", "a cycle from 1 to 10000000" + kNumbers + ", not " + quoted(w[1]));
  // Set cycles must rise strictly within one op, which keeps the upper_bound lookup in fill valid.
  if (!table->cycles.empty() && cycle <= table->cycles.back())
    return r.fail("CYCLE", "cycle " + std::to_string(cycle) + " is not after the set line above's cycle " +
                               std::to_string(table->cycles.back()) + "; an op's set lines go up in cycle");
  const std::string& hex = w[2];
  const std::uint32_t n = table->width;
  // HEX must hold exactly two digits per byte of the op's width; width 4 needs 8 digits. Each row
  // is appended, so row k starts at k * width as fill expects.
  bool ok = hex.size() == 2 * std::size_t{n};
  for (std::size_t i = 0; ok && i < hex.size(); ++i) ok = hexDigit(hex[i]) >= 0;
  if (!ok)
    return r.fail("HEX", std::to_string(n) + (n == 1 ? " byte" : " bytes") + " as " + std::to_string(2 * n) +
                             " hex digits (" + op->text() + "), not " + quoted(hex));
  table->cycles.push_back(cycle);
  for (std::size_t i = 0; i < hex.size(); i += 2)
    table->bytes.push_back(static_cast<std::uint8_t>(hexDigit(hex[i]) * 16 + hexDigit(hex[i + 1])));
  return true;
}

bool parseLoad(LineReader& r, std::vector<LoadOp>& ops) {
  int counts[2][2] = {};
  std::uint64_t bytes = 0;
  std::vector<std::string> w;
  std::shared_ptr<LoadTable> table;  // of the last op, when its VALUE is table
  // A table op needs at least one set line before the next access or the end of the file. The
  // error is reported at the op's own line by moving r.line back.
  const auto tableDone = [&] {
    if (!table || !table->cycles.empty()) return true;
    r.line = ops.back().line;
    return r.fail("VALUE", "table needs set lines after it (set CYCLE HEX), and " + ops.back().text() + " has none");
  };
  while (r.next(w)) {
    if (w[0] == "set") {
      if (!parseSet(r, w, table ? &ops.back() : nullptr, table.get())) return false;
      continue;
    }
    if (!tableDone()) return false;
    table.reset();
    LoadOp op{};
    op.line = r.line;
    if (w[0] != "in" && w[0] != "out") return r.fail("direction", "in or out, not " + quoted(w[0]));
    op.dir = w[0] == "in" ? LoadOp::In : LoadOp::Out;
    if (w.size() < 2 || (w[1] != "block" && w[1] != "bit")) return r.fail("kind", "block BYTE SIZE or bit BIT");
    op.bit = w[1] == "bit";
    const std::size_t need = op.bit ? 3 : 4;
    // Only out lines may add a VALUE field, so in lines have exactly need fields.
    const std::size_t most = need + (op.dir == LoadOp::Out ? 1 : 0);
    if (w.size() < need || w.size() > most)
      return r.fail("fields", std::string(op.bit ? "bit BIT" : "block BYTE SIZE") + (op.dir == LoadOp::Out ? " [VALUE]" : ""));
    std::uint64_t v = 0;
    if (!parseNumber(w[2], 0xFFFFFFFFu, v))
      return r.fail(op.bit ? "BIT" : "BYTE", "a number from 0 to 4294967295" + kNumbers + ", not " + quoted(w[2]));
    op.address = static_cast<std::uint32_t>(v);
    if (!op.bit) {
      if (!parseNumber(w[3], 65536, v) || v == 0)
        return r.fail("SIZE", "a byte count from 1 to 65536" + kNumbers + ", not " + quoted(w[3]));
      op.size = static_cast<std::uint32_t>(v);
    }
    // Keywords are tried before numbers, so a VALUE is either a keyword or a byte 0..255.
    if (w.size() == most && op.dir == LoadOp::Out) {
      const std::string& val = w.back();
      if (val == "light") {
        op.value = LoadOp::Light;
      } else if (val == "count") {
        op.value = LoadOp::Count;
      } else if (val == "half") {
        op.value = LoadOp::Half;
      } else if (val == "table") {
        op.value = LoadOp::Table;
        table = std::make_shared<LoadTable>();
        table->width = op.bit ? 1 : op.size;
        op.table = table;
      } else if (parseNumber(val, 0xFF, v)) {
        op.value = LoadOp::Constant;
        op.constant = static_cast<std::uint8_t>(v);
      } else {
        return r.fail("VALUE", "light, count, half or a byte (0..255" + kNumbers + "), or table, not " + quoted(val));
      }
    }
    if (ops.size() == kMaxLoadOps)
      return r.fail("access", "more than " + std::to_string(kMaxLoadOps) + " accesses; a load holds at most that many");
    bytes += op.byteCount();
    if (bytes > kMaxLoadBytes)
      return r.fail("SIZE", "the load moves more than " + std::to_string(kMaxLoadBytes) +
                                " bytes a cycle with this access; a load moves at most that many");
    // Ops are numbered per direction and kind in file order; the third out bit line gets index 2,
    // which Light and Half use for bits.
    op.index = counts[op.dir][op.bit]++;
    ops.push_back(op);
  }
  if (!tableDone()) return false;
  if (ops.empty()) {
    r.error = r.path + ": the load file names no access";
    return false;
  }
  return true;
}

bool parseStimulus(LineReader& r, std::vector<Stimulus>& settings) {
  std::vector<std::string> w;
  while (r.next(w)) {
    Stimulus s{};
    s.line = r.line;
    std::uint64_t v = 0;
    // Each stimulus line has exactly four fields; a bit's value may only be 0 or 1.
    if (w.size() != 4) return r.fail("fields", "CYCLE byte ADDRESS VALUE or CYCLE bit BIT 0|1");
    if (!parseNumber(w[0], 10000000, v) || v == 0)
      return r.fail("CYCLE", "a cycle from 1 to 10000000" + kNumbers + ", not " + quoted(w[0]));
    s.cycle = v;
    if (w[1] != "byte" && w[1] != "bit") return r.fail("kind", "byte or bit, not " + quoted(w[1]));
    s.bit = w[1] == "bit";
    if (!parseNumber(w[2], 0xFFFFFFFFu, v))
      return r.fail(s.bit ? "BIT" : "ADDRESS", "a number from 0 to 4294967295" + kNumbers + ", not " + quoted(w[2]));
    s.address = static_cast<std::uint32_t>(v);
    if (!parseNumber(w[3], s.bit ? 1 : 0xFF, v))
      return r.fail("VALUE",
                    s.bit ? "0 or 1, not " + quoted(w[3]) : "a byte (0..255" + kNumbers + "), not " + quoted(w[3]));
    s.value = static_cast<std::uint8_t>(v);
    settings.push_back(s);
  }
  // The stable sort orders settings by cycle and keeps lines of the same cycle in file order.
  std::stable_sort(settings.begin(), settings.end(),
                   [](const Stimulus& a, const Stimulus& b) { return a.cycle < b.cycle; });
  return true;
}

template <class Parse, class Out>
bool readFile(const std::string& path, const char* what, Parse parse, Out& out, std::string& error) {
  LineReader r{path, {}, 0, {}};
  if (!readInputFile(path, what, r.lines, error)) return false;
  // A read failure has already set error; a parse failure passes on the reader's message.
  if (parse(r, out)) return true;
  error = r.error;
  return false;
}

} // namespace

bool loadLoadFile(const std::string& path, std::vector<LoadOp>& ops, std::string& error) {
  return readFile(path, "load file", parseLoad, ops, error);
}

bool loadStimulusFile(const std::string& path, std::vector<Stimulus>& settings, std::string& error) {
  return readFile(path, "stimulus file", parseStimulus, settings, error);
}

// Assuming the fields go direction, bit, address, size, this is a 32-byte input block at byte 0,
// an output block at byte 16, and 16 bit accesses each way. Bit i is bit i % 8 of byte i: i = 9
// gives address 73, byte 9 bit 1. Indexes are numbered as parseLoad would number them.
std::vector<LoadOp> defaultQmxdrvLoad() {
  std::vector<LoadOp> ops;
  ops.push_back({LoadOp::In, false, 0, 32});
  for (int i = 0; i < 16; ++i) {
    LoadOp bit{LoadOp::In, true, static_cast<std::uint32_t>(8 * i + i % 8), 0};
    bit.index = i;
    ops.push_back(bit);
  }
  ops.push_back({LoadOp::Out, false, 16, 32});
  for (int i = 0; i < 16; ++i) {
    LoadOp bit{LoadOp::Out, true, static_cast<std::uint32_t>(8 * i + i % 8), 0};
    bit.index = i;
    ops.push_back(bit);
  }
  return ops;
}

std::vector<LoadOp> standardQmxdrvLoad() {
  std::vector<LoadOp> ops = defaultQmxdrvLoad();
  // The same accesses as the default load, each producing the Half pattern.
  for (LoadOp& op : ops) op.value = LoadOp::Half;
  return ops;
}

// Only the first 1024 bytes count, as 512 16-bit words: words an input access touches are read,
// and words that differ between the before and after images are written. before and after must
// hold 1024 bytes each.
trace::LowerBound loadLowerBound(const BoardKind& board, const trace::Costs& costs, const std::vector<LoadOp>& ops,
                                 const std::uint8_t* before, const std::uint8_t* after) {
  trace::LowerBound b;
  bool in[512] = {}, out[512] = {};
  for (const LoadOp& op : ops) {
    if (op.dir != LoadOp::In) continue;
    const std::uint64_t first = op.bit ? op.address / 8 : op.address;
    const std::uint64_t last = op.bit ? first : first + op.size - 1;
    for (std::uint64_t a = first; a <= last && a < 1024; ++a) in[a / 2] = true;
  }
  for (int k = 0; k < 512; ++k) out[k] = std::memcmp(before + 2 * k, after + 2 * k, 2) != 0;
  // A word pair as one access where the path has that shape, else its words
  // one by one where the path makes accesses at all.
  auto move = [](bool first, bool second, CostClass pairs, CostClass words, int& n32, int& n16) {
    // Both words of an aligned pair count as one 32-bit access when the board has that path;
    // otherwise they count as 16-bit accesses, or as none without a 16-bit path. An input block at
    // byte 0 of size 4 gives one read32, or two read16 without read32.
    if (first && second && pairs != nullptr)
      ++n32;
    else if (words != nullptr)
      n16 += first + second;
  };
  for (int k = 0; k < 512; k += 2) {
    move(in[k], in[k + 1], board.read32, board.read16, b.reads32, b.reads16);
    move(out[k], out[k + 1], board.write32, board.write16, b.writes32, b.writes16);
  }
  b.micros = board.micros(costs, b.reads16, b.writes16, b.reads32, b.writes32);
  return b;
}
