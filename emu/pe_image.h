// A 32-bit Windows image (a DLL) as named headers: the DOS stub's pointer to
// the PE signature, the file header, the 32-bit optional header with its data
// directories, the section table, and the records the export, import and
// base relocation directories hold. Every read goes through a view that
// checks it against the end of the bytes it covers (the file, or the image
// once mapped), so a truncated or corrupt file is refused with a message and
// never read out of bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace emu::pe {

// Bytes [data, data + size): reads past the end fail instead of happening.
class ByteView {
 public:
  ByteView() = default;
  ByteView(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }
  // Whether [at, at + n) lies inside the view.
  bool holds(std::uint64_t at, std::uint64_t n) const { return at <= size_ && n <= size_ - at; }
  template <class T>
  bool read(std::uint64_t at, T& out) const {
    if (!holds(at, sizeof out)) return false;
    std::memcpy(&out, data_ + at, sizeof out);
    return true;
  }
  // The zero-terminated text at at, or null when it runs past the end.
  const char* text(std::uint64_t at) const {
    if (!holds(at, 1)) return nullptr;
    const void* zero = std::memchr(data_ + at, 0, size_ - at);
    return zero == nullptr ? nullptr : reinterpret_cast<const char*>(data_ + at);
  }

 private:
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

constexpr std::uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
constexpr std::size_t kPeOffsetAt = 0x3C;           // where the DOS header keeps the signature's offset
constexpr std::uint16_t kMachineI386 = 0x14C;
constexpr std::uint16_t kOptionalMagic32 = 0x10B;

#pragma pack(push, 1)
struct FileHeader {
  std::uint16_t machine;
  std::uint16_t sectionCount;
  std::uint32_t timeStamp;
  std::uint32_t symbolTableAt;
  std::uint32_t symbolCount;
  std::uint16_t optionalHeaderSize;
  std::uint16_t characteristics;
};

struct DataDirectory {
  std::uint32_t rva;
  std::uint32_t size;
};

// The directories this engine reads, by their index in the optional header.
enum class Directory : std::uint32_t { Export = 0, Import = 1, BaseRelocation = 5 };

struct OptionalHeader32 {
  std::uint16_t magic;
  std::uint8_t linkerVersion[2];
  std::uint32_t codeSize, initializedDataSize, uninitializedDataSize;
  std::uint32_t entryPoint;  // relative to the image base; 0: none
  std::uint32_t codeBase, dataBase;
  std::uint32_t imageBase;  // the preferred base
  std::uint32_t sectionAlignment, fileAlignment;
  std::uint16_t versions[6];
  std::uint32_t win32Version;
  std::uint32_t imageSize;
  std::uint32_t headersSize;
  std::uint32_t checkSum;
  std::uint16_t subsystem, dllCharacteristics;
  std::uint32_t stackReserve, stackCommit, heapReserve, heapCommit;
  std::uint32_t loaderFlags;
  std::uint32_t directoryCount;
  // directoryCount entries of DataDirectory follow, as far as the header's
  // size reaches.
};

struct SectionHeader {
  char name[8];
  std::uint32_t virtualSize;
  std::uint32_t rva;
  std::uint32_t rawSize;
  std::uint32_t rawAt;
  std::uint32_t relocationsAt, lineNumbersAt;
  std::uint16_t relocationCount, lineNumberCount;
  std::uint32_t characteristics;
};

struct ImportDescriptor {
  std::uint32_t lookupTable;  // the names imported (0: use the address table's)
  std::uint32_t timeStamp;
  std::uint32_t forwarderChain;
  std::uint32_t dllName;
  std::uint32_t addressTable;  // what the loader fills with the addresses
};

struct ExportDirectory {
  std::uint32_t characteristics, timeStamp;
  std::uint16_t majorVersion, minorVersion;
  std::uint32_t dllName;
  std::uint32_t ordinalBase;
  std::uint32_t functionCount;
  std::uint32_t nameCount;
  std::uint32_t functions;  // functionCount addresses
  std::uint32_t names;      // nameCount name addresses, sorted
  std::uint32_t ordinals;   // nameCount 16-bit indexes into functions
};

struct RelocationBlock {
  std::uint32_t pageRva;
  std::uint32_t size;  // with this header; 16-bit entries follow
};
#pragma pack(pop)

static_assert(sizeof(FileHeader) == 20 && sizeof(OptionalHeader32) == 96 && sizeof(DataDirectory) == 8);
static_assert(sizeof(SectionHeader) == 40 && sizeof(ImportDescriptor) == 20 && sizeof(ExportDirectory) == 40);

// Section flags.
constexpr std::uint32_t kSectionCode = 0x20, kSectionExecute = 0x20000000, kSectionWrite = 0x80000000;
// An import by ordinal rather than by name; a relocation entry of a 32-bit
// address (the other types in an i386 image are padding).
constexpr std::uint32_t kImportByOrdinal = 0x80000000;
constexpr std::uint16_t kRelocHighLow = 3;

// The headers of a PE file, checked: a 32-bit i386 image whose headers and
// section table lie inside the file.
class PeFile {
 public:
  explicit PeFile(const std::vector<unsigned char>& file);
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  ByteView bytes() const { return bytes_; }
  const FileHeader& fileHeader() const { return file_; }
  const OptionalHeader32& optionalHeader() const { return optional_; }
  std::uint16_t sectionCount() const { return file_.sectionCount; }
  SectionHeader section(std::uint16_t i) const;
  // {0, 0} for a directory the header does not list.
  DataDirectory directory(Directory d) const;

 private:
  ByteView bytes_;
  FileHeader file_{};
  OptionalHeader32 optional_{};
  std::uint64_t optionalAt_ = 0, sectionsAt_ = 0;
  std::string error_;
};

}  // namespace emu::pe
