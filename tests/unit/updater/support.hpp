/*
 * Makes what the updater tests need: key pairs, signature texts, gzip tar archives and installed
 * trees on disk. A test usually writes an archive with writeTarGz from installedTree, reads it
 * back with readAll and signs exactly those bytes with a SigningKey. installVersion and
 * installedTree use the same paths for the program and the version file, so a test can tell from
 * the version file whether an update replaced the installed one.
 */
#pragma once
// Signing keys, signatures and release archives made in the tests.
#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "updater/minisign.hpp"

namespace gym::test {

// A file that cannot be opened gives an empty string, not an error.
inline std::string readAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeAll(const std::filesystem::path& file, const std::string& data) {
  // An ofstream does not create directories, so the parents must exist before it opens the file.
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << data;
}

// A minisign-format key pair made with the signature library.
struct SigningKey {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, 32> pk{};
  std::array<unsigned char, 64> sk{};

  explicit SigningKey(unsigned char idByte = 1) {
    // sodium_init returns 1 when the library is already set up, so only a negative result is a
    // failure and one process can make several keys.
    if (sodium_init() < 0) throw std::runtime_error("sodium");
    crypto_sign_keypair(pk.data(), sk.data());
    // Repeats idByte eight times. Keys made with different bytes have different ids, while the key
    // pair itself is random on each construction.
    id.fill(idByte);
  }
  // base64 of "Ed" + key id + key.
  std::string publicKey() const {
    // 2 + 8 + 32 = 42 raw bytes, which encode to 56 base64 characters.
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(id.data()), 8);
    raw.append(reinterpret_cast<const char*>(pk.data()), 32);
    return updater::encodeBase64(raw);
  }
  // The signature file's text.
  std::string sign(const std::string& data, bool prehashed, const std::string& trusted = "timestamp:1 file:x") const {
    std::array<unsigned char, 64> sig{};
    // A prehashed signature covers the 64-byte BLAKE2b digest of the data; the other kind covers
    // the data itself.
    if (prehashed) {
      unsigned char digest[64];
      crypto_generichash(digest, 64, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
      crypto_sign_detached(sig.data(), nullptr, digest, 64, sk.data());
    } else {
      crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           sk.data());
    }
    // The tag must match the branch taken above, as it tells the reader what was signed. The
    // record is 2 + 8 + 64 = 74 bytes.
    std::string raw = prehashed ? "ED" : "Ed";
    raw.append(reinterpret_cast<const char*>(id.data()), 8);
    raw.append(reinterpret_cast<const char*>(sig.data()), 64);
    // The second signature covers the first one's 64 bytes followed by the trusted comment.
    // Changing only the comment therefore breaks this signature and leaves the archive's own
    // intact.
    std::string globalInput(reinterpret_cast<const char*>(sig.data()), 64);
    globalInput += trusted;
    std::array<unsigned char, 64> global{};
    crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(globalInput.data()),
                         globalInput.size(), sk.data());
    return "untrusted comment: signature from a test key\n" + updater::encodeBase64(raw) +
           "\ntrusted comment: " + trusted + "\n" +
           updater::encodeBase64(std::string(reinterpret_cast<const char*>(global.data()), 64)) + "\n";
  }
};

// Left-out trailing fields take their defaults: {File, path, content} gets mode 0644. Dir and Fifo
// entries ignore content.
struct Entry {
  enum Kind { File, Dir, Symlink, Hardlink, Fifo } kind = File;
  std::string path;
  std::string content;  // file content, or link target
  int mode = 0644;
};

// A gzip-compressed tar archive of `entries`.
inline void writeTarGz(const std::filesystem::path& file, const std::vector<Entry>& entries) {
  std::filesystem::create_directories(file.parent_path());
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, file.c_str()) != ARCHIVE_OK) throw std::runtime_error("cannot write archive");
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.kind) {
      case Entry::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The tar header comes before the data and holds its length, so the size is set before the
        // header is written.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case Entry::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case Entry::Hardlink:
        // A hard link is a regular-file entry that names a target; it gets no size and no data.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
      case Entry::Fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    archive_write_header(a, entry);
    if (e.kind == Entry::File) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive and of the gzip stream, so the file is complete and can
  // be signed once this function returns.
  archive_write_close(a);
  archive_write_free(a);
}

// The installed tree of version `version`, as the release archive holds it.
inline std::vector<Entry> installedTree(const std::string& version) {
  // The version file holds no newline, unlike the installation file, so its content compares equal
  // to the plain version string.
  return {{Entry::Dir, "./", "", 0755},
          {Entry::Dir, "./bin", "", 0755},
          {Entry::File, "./bin/gym-desktop", "#!/bin/sh\necho " + version + "\n", 0755},
          {Entry::File, "./share/quorvin-gym-desktop/installation", version + "\n"},
          {Entry::File, "./share/quorvin-gym-desktop/version", version},
          {Entry::Symlink, "./share/quorvin-gym-desktop/current", "version"}};
}

// Lays out version `version` installed at `root`.
inline void installVersion(const std::filesystem::path& root, const std::string& version) {
  writeAll(root / "bin/gym-desktop", "#!/bin/sh\necho " + version + "\n");
  // A newly written file has no execute permission, so it is added here.
  std::filesystem::permissions(root / "bin/gym-desktop", std::filesystem::perms(0755));
  writeAll(root / "share/quorvin-gym-desktop/installation", version + "\n");
  writeAll(root / "share/quorvin-gym-desktop/version", version);
}

}  // namespace gym::test
