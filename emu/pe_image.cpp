/*
 * Checks the headers of a 32-bit i386 PE file in order: the MZ header, the PE signature, the file
 * header's machine and the optional header's magic, the optional header's size, its data
 * directories and the section table. The first check that fails sets error_ and ends the
 * constructor, so later offsets stay unset. section() and directory() then read from the offsets
 * the constructor recorded.
 */
#include "pe_image.h"

namespace emu::pe {

PeFile::PeFile(const std::vector<unsigned char>& file) : bytes_(file.data(), file.size()) {
  const unsigned char mz[2] = {'M', 'Z'};
  std::uint32_t peAt = 0, signature = 0;
  if (!bytes_.holds(0, 0x40) || std::memcmp(file.data(), mz, 2) != 0 || !bytes_.read(kPeOffsetAt, peAt) ||
      !bytes_.read(peAt, signature) || signature != kPeSignature) {
    error_ = "not a PE file";
    return;
  }
  // Offsets are summed in 64 bits, so a PE offset near 4 GiB cannot wrap around to a small offset.
  const std::uint64_t fileHeaderAt = std::uint64_t{peAt} + sizeof signature;
  optionalAt_ = fileHeaderAt + sizeof file_;
  std::uint16_t magic = 0;
  if (!bytes_.read(fileHeaderAt, file_) || file_.machine != kMachineI386 || !bytes_.read(optionalAt_, magic) ||
      magic != kOptionalMagic32) {
    error_ = "not a 32-bit i386 image";
    return;
  }
  if (file_.optionalHeaderSize < sizeof optional_ || !bytes_.read(optionalAt_, optional_) ||
      !bytes_.holds(optionalAt_, file_.optionalHeaderSize)) {
    error_ = "the optional header is cut short";
    return;
  }
  // For example, 16 directories of 8 bytes each need the fixed part plus 128 bytes within
  // optionalHeaderSize.
  if (sizeof optional_ + std::uint64_t{sizeof(DataDirectory)} * optional_.directoryCount > file_.optionalHeaderSize) {
    error_ = "the optional header's " + std::to_string(optional_.directoryCount) + " data directories run past its " +
             std::to_string(file_.optionalHeaderSize) + " bytes";
    return;
  }
  sectionsAt_ = optionalAt_ + file_.optionalHeaderSize;
  if (!bytes_.holds(sectionsAt_, std::uint64_t{sizeof(SectionHeader)} * file_.sectionCount)) {
    error_ = "the table of " + std::to_string(file_.sectionCount) + " sections runs past the end of the file";
    return;
  }
}

SectionHeader PeFile::section(std::uint16_t i) const {
  SectionHeader s{};
  // Indices below sectionCount lie inside the table the constructor checked.
  bytes_.read(sectionsAt_ + std::uint64_t{sizeof s} * i, s);
  return s;
}

DataDirectory PeFile::directory(Directory d) const {
  DataDirectory dir{};
  const auto index = static_cast<std::uint32_t>(d);
  // A directory past directoryCount comes back zeroed, so its size reads as 0.
  if (index < optional_.directoryCount)
    bytes_.read(optionalAt_ + sizeof optional_ + std::uint64_t{sizeof dir} * index, dir);
  return dir;
}

}  // namespace emu::pe
