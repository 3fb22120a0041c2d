#include "profibus_net.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

bool parseBytes(const std::string& text, std::vector<std::uint8_t>& out) {
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) {
    if (item.empty()) continue;
    char* end = nullptr;
    const unsigned long v = std::strtoul(item.c_str(), &end, 16);
    if (*end != '\0' || v > 0xFF) return false;
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return true;
}

// A whole decimal or 0x-hex number no larger than max.
bool parseNumber(const std::string& text, std::uint64_t max, std::uint64_t& value) {
  if (text.empty() || text[0] == '-' || text[0] == '+' || std::isspace(static_cast<unsigned char>(text[0]))) return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v > max) return false;
  value = v;
  return true;
}

template <class T>
bool parseField(const std::string& text, std::uint64_t max, T& field) {
  std::uint64_t v = 0;
  if (!parseNumber(text, max, v)) return false;
  field = static_cast<T>(v);
  return true;
}

// START/BITS in the host's process image: whole bytes, at most what a DP
// slave can exchange, and inside the 32-bit bit space.
bool parseRange(const std::string& text, std::uint32_t& start, std::uint32_t& bits) {
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  std::uint64_t s = 0, n = 0;
  if (!parseNumber(text.substr(0, slash), UINT32_MAX, s) || !parseNumber(text.substr(slash + 1), kMaxSlaveBytes * 8, n))
    return false;
  if (s % 8 != 0 || n % 8 != 0 || s + n > (std::uint64_t{1} << 32)) return false;
  start = static_cast<std::uint32_t>(s);
  bits = static_cast<std::uint32_t>(n);
  return true;
}

void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

} // namespace

void NetSlave::buildBlocks() {
  ioDesc[0] = static_cast<std::uint8_t>(station);
  put32(&ioDesc[9], inStart);
  put32(&ioDesc[13], inBits);
  put32(&ioDesc[19], outStart);
  put32(&ioDesc[23], outBits);
  const std::size_t prmLen = 9 + userPrm.size();
  prmData[0] = static_cast<std::uint8_t>(prmLen);
  prmData[1] = static_cast<std::uint8_t>(prmLen >> 8);
  prmData[2] = status;
  prmData[3] = wdFact1;
  prmData[4] = wdFact2;
  prmData[5] = minTsdr;
  prmData[6] = static_cast<std::uint8_t>(ident >> 8); // Ident_Number, high byte first
  prmData[7] = static_cast<std::uint8_t>(ident);
  if (!userPrm.empty()) std::memcpy(&prmData[9], userPrm.data(), userPrm.size());
  const std::size_t cfgLen = 2 + cfg.size();
  cfgData[0] = static_cast<std::uint8_t>(cfgLen);
  cfgData[1] = static_cast<std::uint8_t>(cfgLen >> 8);
  if (!cfg.empty()) std::memcpy(&cfgData[2], cfg.data(), cfg.size());
  record = {ioDesc.data(), block16.data(), prmData.data(), cfgData.data(), block492.data(), block102.data()};
}

void ProfibusNet::buildBusDesc(const std::vector<std::uint8_t>& busParam) {
  if (!busParam.empty())
    std::memcpy(busDesc.abBusParam, busParam.data(), std::min(busParam.size(), sizeof busDesc.abBusParam));
  firstEntry.usEntryCount = 0;
  firstEntry.ppEntries = nullptr;
  busDesc.pFirstEntry = &firstEntry;
}

bool loadNet(const std::string& path, ProfibusNet& net, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  std::vector<std::uint8_t> busParam;
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    const std::size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::stringstream ss(line);
    std::string word;
    NetSlave slave;
    bool isSlave = false, ok = true;
    std::string what = "cannot read"; // why the word was refused
    while (ok && ss >> word) {
      const std::size_t eq = word.find('=');
      const std::string key = word.substr(0, eq), value = eq == std::string::npos ? "" : word.substr(eq + 1);
      if (key == "bus") continue;
      if (key == "param") ok = parseBytes(value, busParam) && busParam.size() <= BUS_PARAM_SIZE;
      else if (key == "station") {
        isSlave = true;
        ok = parseField(value, kMaxStation, slave.station);
        if (!ok) what = "station must be 0.." + std::to_string(kMaxStation) + ":";
      } else if (key == "ident") ok = parseField(value, 0xFFFF, slave.ident);
      else if (key == "in" || key == "out") {
        ok = parseRange(value, key == "in" ? slave.inStart : slave.outStart, key == "in" ? slave.inBits : slave.outBits);
        if (!ok)
          what = "a range is START/BITS in whole bytes, at most " + std::to_string(kMaxSlaveBytes * 8) +
                 " bits, below bit 2^32:";
      } else if (key == "status") ok = parseField(value, 0xFF, slave.status);
      else if (key == "tsdr") ok = parseField(value, 0xFF, slave.minTsdr);
      else if (key == "wd") {
        const std::size_t comma = value.find(',');
        ok = comma != std::string::npos && parseField(value.substr(0, comma), 0xFF, slave.wdFact1) &&
             parseField(value.substr(comma + 1), 0xFF, slave.wdFact2);
      } else if (key == "userprm") ok = parseBytes(value, slave.userPrm) && slave.userPrm.size() <= 242;
      else if (key == "cfg") ok = parseBytes(value, slave.cfg) && slave.cfg.size() <= 255;
      else ok = false;
    }
    if (!ok) {
      error = path + ":" + std::to_string(lineNo) + ": " + what + " '" + word + "'";
      return false;
    }
    if (isSlave && net.slaves.size() == MAX_MODULES) {
      error = path + ":" + std::to_string(lineNo) + ": more than " + std::to_string(MAX_MODULES) +
              " slaves; halvex stores at most that many";
      return false;
    }
    if (isSlave) net.slaves.push_back(std::move(slave));
  }
  // The records point into the slaves, so build them once the list is final.
  for (NetSlave& s : net.slaves) s.buildBlocks();
  net.buildBusDesc(busParam);
  return true;
}

void loopbackArea(ProcessArea& area) {
  for (ModuleRecord& rec : area.aModule)
    if (rec.ucInUse == 0xFF) std::memcpy(rec.abInputs, rec.abOutputs, sizeof rec.abInputs);
}
