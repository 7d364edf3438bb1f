/*
 * Builds archive bytes for the archive tests and runs the external archivers. makeZip uses
 * deflateRaw for members marked deflate. It writes each member's local header and data while
 * building the matching central directory entries in a second buffer, then appends that directory
 * and the end record once every member is laid out. runIn resolves its first argument through
 * archiver and runs that program in the given folder.
 */
#include "ArchiveFixtures.h"

#include <zlib.h>

#include "acquire/HelperProcess.h"
#include "core/ByteStream.h"
#include "core/Crc32.h"
#include "support/RunProgram.h"

namespace qelp::test {

std::vector<u8> deflateRaw(const std::vector<u8>& data, int level) {
  z_stream s{};
  // Window bits of -15 ask zlib for a raw stream with no zlib header or trailer, the form zip
  // method 8 stores.
  deflateInit2(&s, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // deflateBound sizes the buffer for the worst case, so the single Z_FINISH call can write the
  // whole stream; total_out then trims it to what was written.
  std::vector<u8> out(deflateBound(&s, data.size()));
  s.next_in = const_cast<Bytef*>(data.data());
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

std::vector<u8> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

std::vector<u8> makeZip(const std::vector<ZipMember>& members, const std::string& comment) {
  std::vector<u8> zip;
  std::vector<u8> directory;
  for (const ZipMember& m : members) {
    const std::vector<u8> packed = m.packed ? *m.packed : (m.deflate ? deflateRaw(m.data) : m.data);
    const u16 method = m.method.value_or(m.deflate ? 8 : 0);
    // The default CRC is taken over the unpacked data, not over packed, so overriding packed alone
    // still records the CRC of the original content.
    const u32 crc = m.crc.value_or(crc32(m.data.data(), m.data.size()));
    const u32 packedSize = m.packedSize.value_or(static_cast<u32>(packed.size()));
    const u32 unpackedSize = m.unpackedSize.value_or(static_cast<u32>(m.data.size()));
    // Taken before the local header is appended, so the central directory entry points at this
    // member's signature.
    const u32 localOffset = static_cast<u32>(zip.size());

    appendU32LE(zip, 0x04034B50);
    appendU16LE(zip, 20);
    appendU16LE(zip, m.flags);
    appendU16LE(zip, method);
    appendU32LE(zip, 0);  // time and date
    appendU32LE(zip, crc);
    appendU32LE(zip, packedSize);
    appendU32LE(zip, unpackedSize);
    appendU16LE(zip, static_cast<u16>(m.name.size()));
    appendU16LE(zip, 0);
    zip.insert(zip.end(), m.name.begin(), m.name.end());
    zip.insert(zip.end(), packed.begin(), packed.end());

    appendU32LE(directory, 0x02014B50);
    appendU16LE(directory, 20);
    appendU16LE(directory, 20);
    appendU16LE(directory, m.flags);
    appendU16LE(directory, method);
    appendU32LE(directory, 0);
    appendU32LE(directory, crc);
    appendU32LE(directory, packedSize);
    appendU32LE(directory, unpackedSize);
    appendU16LE(directory, static_cast<u16>(m.name.size()));
    appendU16LE(directory, 0);  // extra field
    appendU16LE(directory, 0);  // comment
    appendU16LE(directory, 0);  // disk number
    appendU16LE(directory, 0);  // internal attributes
    appendU32LE(directory, 0);  // external attributes
    appendU32LE(directory, localOffset);
    directory.insert(directory.end(), m.name.begin(), m.name.end());
  }
  // The directory starts right after the last member's data; the end record gives its size, this
  // offset and the member count cut to 16 bits.
  const u32 directoryOffset = static_cast<u32>(zip.size());
  zip.insert(zip.end(), directory.begin(), directory.end());
  appendU32LE(zip, 0x06054B50);
  appendU16LE(zip, 0);
  appendU16LE(zip, 0);
  appendU16LE(zip, static_cast<u16>(members.size()));
  appendU16LE(zip, static_cast<u16>(members.size()));
  appendU32LE(zip, static_cast<u32>(directory.size()));
  appendU32LE(zip, directoryOffset);
  appendU16LE(zip, static_cast<u16>(comment.size()));
  zip.insert(zip.end(), comment.begin(), comment.end());
  return zip;
}

std::string archiver(const std::string& name) { return findExecutable(name); }

bool runIn(const std::filesystem::path& folder, const std::vector<std::string>& argv) {
  RunOptions options;
  options.workDir = folder;
  // argv must hold at least the program name, since front() and begin() + 1 need a first element;
  // only the elements after it are passed as arguments.
  const std::vector<std::string> args(argv.begin() + 1, argv.end());
  return runProgram(archiver(argv.front()), args, options).exitCode == 0;
}

}  // namespace qelp::test
