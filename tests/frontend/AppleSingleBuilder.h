#pragma once
// Crafts AppleSingle files byte by byte for the reader's and the loader's tests.

#include <string>
#include <vector>

#include "services/Types.h"

namespace qelp::test {

struct AppleSingleEntryPlan {
  u32 id;
  u32 offset;  // 0 with placeAfterTable: put the payload after the table
  u32 length;  // ignored when the payload is placed automatically
  std::vector<u8> payload;
};

class AppleSingleBuilder {
 public:
  explicit AppleSingleBuilder(u32 version = 0x00020000) : version_(version) {}

  // Version-1 files written on ProDOS name their home file system.
  AppleSingleBuilder& prodosHome() {
    home_ = "ProDOS          ";
    return *this;
  }
  // An entry whose payload is laid out after the table, one after another.
  AppleSingleBuilder& add(u32 id, std::vector<u8> payload) {
    entries_.push_back({id, 0, 0, std::move(payload)});
    placed_.push_back(true);
    return *this;
  }
  // An entry table row with a chosen offset and length and nothing written.
  AppleSingleBuilder& raw(u32 id, u32 offset, u32 length) {
    entries_.push_back({id, offset, length, {}});
    placed_.push_back(false);
    return *this;
  }
  AppleSingleBuilder& fileSize(size_t size) {
    minimumSize_ = size;
    return *this;
  }

  std::vector<u8> build() const {
    std::vector<u8> file = {0x00, 0x05, 0x16, 0x00};
    putU32(file, version_);
    file.insert(file.end(), home_.begin(), home_.end());
    putU16(file, static_cast<u16>(entries_.size()));
    u32 next = static_cast<u32>(26 + 12 * entries_.size());
    std::vector<u8> payloads;
    for (size_t i = 0; i < entries_.size(); ++i) {
      const auto& e = entries_[i];
      putU32(file, e.id);
      if (placed_[i]) {
        putU32(file, next);
        putU32(file, static_cast<u32>(e.payload.size()));
        payloads.insert(payloads.end(), e.payload.begin(), e.payload.end());
        next += static_cast<u32>(e.payload.size());
      } else {
        putU32(file, e.offset);
        putU32(file, e.length);
      }
    }
    file.insert(file.end(), payloads.begin(), payloads.end());
    if (file.size() < minimumSize_) file.resize(minimumSize_, 0);
    return file;
  }

  static std::vector<u8> prodosInfo(u16 access, u16 fileType, u32 auxType) {
    std::vector<u8> bytes;
    putU16(bytes, access);
    putU16(bytes, fileType);
    putU32(bytes, auxType);
    return bytes;
  }

  static void putU16(std::vector<u8>& v, u16 x) {
    v.push_back(static_cast<u8>(x >> 8));
    v.push_back(static_cast<u8>(x));
  }
  static void putU32(std::vector<u8>& v, u32 x) {
    putU16(v, static_cast<u16>(x >> 16));
    putU16(v, static_cast<u16>(x));
  }

 private:
  u32 version_;
  std::string home_ = std::string(16, '\0');
  std::vector<AppleSingleEntryPlan> entries_;
  std::vector<bool> placed_;
  size_t minimumSize_ = 0;
};

}  // namespace qelp::test
