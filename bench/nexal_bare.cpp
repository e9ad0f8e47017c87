// The bare program beside nexalctl in bench/nexal_process.sh: the same three commands done with
// nothing but SQLite and OpenSSL, each private key a PEM file named by its id.
//
//   nexal_bare FOLDER list | signin HANDLE | register HANDLE
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

// Runs one command per process against bare.db in the given folder, creating the table on first
// use. The keys subfolder must already exist, since fopen creates files but not directories.
// Registration writes the key file before the row that names it, and sign-in follows the same link
// backwards, from handle to key id to PEM file.
int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string folder = argv[1];
  const std::string command = argv[2];
  sqlite3* db = nullptr;
  if (sqlite3_open((folder + "/bare.db").c_str(), &db) != SQLITE_OK) return 1;
  // UNIQUE also gives the table an index on handle, which the sign-in lookup uses instead of
  // scanning.
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS profiles(handle TEXT UNIQUE, key_id TEXT)",
               nullptr, nullptr, nullptr);
  int status = 0;
  if (command == "list") {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT handle, key_id FROM profiles", -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW)
      std::printf("%s\t%s\n", sqlite3_column_text(stmt, 0), sqlite3_column_text(stmt, 1));
    sqlite3_finalize(stmt);
  } else if (command == "signin" && argc == 4) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT key_id FROM profiles WHERE handle = ?1", -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, argv[3], -1, SQLITE_STATIC);
    if (sqlite3_step(stmt) != SQLITE_ROW) return 1;
    // Copied because SQLite's text pointer dies when the statement is finalized.
    const std::string id = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    FILE* file = std::fopen((folder + "/keys/" + id + ".pem").c_str(), "r");
    if (!file) return 1;
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    std::array<unsigned char, 32> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(argv[3]), std::char_traits<char>::length(argv[3]), digest.data());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    // A DER-encoded P-256 signature takes at most 72 bytes, so 80 is enough; length goes in as the
    // capacity and comes back as the size written.
    std::array<unsigned char, 80> signature{};
    std::size_t length = signature.size();
    if (EVP_PKEY_sign_init(ctx) != 1 || EVP_PKEY_sign(ctx, signature.data(), &length, digest.data(), digest.size()) != 1)
      status = 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    std::printf("signed %zu bytes\n", length);
  } else if (command == "register" && argc == 4) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    FILE* file = std::fopen((folder + "/keys/" + argv[3] + ".pem").c_str(), "w");
    if (!file) return 1;
    PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
    // fflush must come first: fsync only reaches data that has already left stdio's buffer.
    std::fflush(file);
    ::fsync(::fileno(file));
    std::fclose(file);
    EVP_PKEY_free(key);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    // ?1 fills both columns, so registering "bench" stores (bench, bench) and matches
    // keys/bench.pem.
    sqlite3_prepare_v2(db, "INSERT INTO profiles VALUES(?1, ?1)", -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, argv[3], -1, SQLITE_STATIC);
    status = sqlite3_step(stmt) == SQLITE_DONE ? 0 : 1;
    sqlite3_finalize(stmt);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    std::printf("registered %s\n", argv[3]);
  } else {
    // Also reached when the handle is missing: "signin" alone gives argc 3.
    status = 2;
  }
  sqlite3_close(db);
  return status;
}
