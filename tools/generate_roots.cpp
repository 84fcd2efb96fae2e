// Build-time generator: reads PEM root certificates and writes the C++ table of trusted_roots().
// Usage: generate_roots OUTPUT.cpp INPUT...  (an INPUT is a PEM file or a folder of *.crt files)
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Turns PEM certificates into C++ source. main() expands each input into files, parses them into
// Root values, then sorts the whole list and drops duplicates, so the order of the table does not
// depend on the order of the inputs. The table is printed as one array of DER bytes and a list of
// hashes with slices into it. An input that is missing or yields no certificate ends the run with
// status 1 before the output file is opened.
struct Root {
  std::uint32_t subject_hash = 0;
  std::vector<unsigned char> der;
  // Different certificates may share a subject hash, so the DER bytes decide between them and the
  // order stays total.
  friend bool operator<(const Root& a, const Root& b) {
    return std::tie(a.subject_hash, a.der) < std::tie(b.subject_hash, b.der);
  }
  friend bool operator==(const Root& a, const Root& b) = default;
};

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};

// Every certificate of one PEM file, or nothing when the file cannot be read or holds none.
std::optional<std::vector<Root>> read_pem_file(const std::filesystem::path& path) {
  const std::unique_ptr<BIO, BioDeleter> bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return std::nullopt;
  std::vector<Root> roots;
  while (true) {
    const std::unique_ptr<X509, X509Deleter> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    // Zero is also a possible hash, so failure is reported through this flag and not by the value.
    int ok = 0;
    const unsigned long hash = X509_NAME_hash_ex(X509_get_subject_name(cert.get()), nullptr, nullptr, &ok);
    // A null pointer makes i2d_X509 allocate the buffer, which then belongs to this function and
    // is freed once copied.
    unsigned char* der = nullptr;
    const int size = i2d_X509(cert.get(), &der);
    if (!ok || size <= 0) return std::nullopt;
    roots.push_back({static_cast<std::uint32_t>(hash), std::vector<unsigned char>(der, der + size)});
    OPENSSL_free(der);
  }
  ERR_clear_error();  // the end of the file reads as a "no start line" error
  if (roots.empty()) return std::nullopt;
  return roots;
}

// A file named directly is taken whatever its extension; a folder gives only the .crt files
// directly inside it. Directory iteration has no fixed order, so the sort settles which file is
// read, and reported, first.
std::vector<std::filesystem::path> files_of(const std::filesystem::path& input) {
  if (!std::filesystem::is_directory(input)) return {input};
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(input)) {
    if (entry.is_regular_file() && entry.path().extension() == ".crt") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string table_source(const std::vector<Root>& roots, const std::vector<std::string>& inputs) {
  std::string out = "// Generated at build time by tools/generate_roots.cpp from:";
  for (const auto& input : inputs) out += " " + input;
  out += "\n#include <kestrova/trusted_roots.hpp>\n\nnamespace kestrova {\nnamespace {\n\n";
  out += "constexpr unsigned char DER[] = {";
  // The count runs on across certificates, so rows hold 24 bytes wherever one certificate ends.
  std::size_t count = 0;
  for (const auto& root : roots) {
    for (const unsigned char byte : root.der) {
      out += (count++ % 24 == 0) ? "\n   " : "";
      out += " " + std::to_string(byte) + ",";
    }
  }
  out += "\n};\n\nconstexpr TrustedRoot ROOTS[] = {\n";
  // Offsets add up in the same order in which the bytes were written: sizes 1000 and 800 give {DER
  // + 0, 1000u} and {DER + 1000, 800u}.
  std::size_t offset = 0;
  for (const auto& root : roots) {
    char hash[16];
    std::snprintf(hash, sizeof hash, "0x%08xu", root.subject_hash);
    out += "    {" + std::string(hash) + ", {DER + " + std::to_string(offset) + ", " + std::to_string(root.der.size()) +
           "u}},\n";
    offset += root.der.size();
  }
  out +=
      "};\n\n}  // namespace\n\nstd::span<const TrustedRoot> trusted_roots() { return ROOTS; }\n\n"
      "}  // namespace kestrova\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: generate_roots OUTPUT.cpp INPUT...\n";
    return 2;
  }
  const std::vector<std::string> inputs(argv + 2, argv + argc);
  std::vector<Root> roots;
  for (const auto& input : inputs) {
    std::error_code error;
    // The error_code overload reports a path that cannot be examined as absent instead of
    // throwing.
    if (!std::filesystem::exists(input, error)) {
      std::cerr << "generate_roots: no such file or folder: " << input << '\n';
      return 1;
    }
    for (const auto& file : files_of(input)) {
      auto found = read_pem_file(file);
      if (!found) {
        std::cerr << "generate_roots: no certificate in " << file.string() << '\n';
        return 1;
      }
      roots.insert(roots.end(), found->begin(), found->end());
    }
  }
  // std::unique removes only neighbouring equals, so the sort must come first.
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  // Reached when the inputs are all folders without .crt files; the generated arrays would have no
  // elements, which C++ does not accept.
  if (roots.empty()) {
    std::cerr << "generate_roots: no certificates\n";
    return 1;
  }
  const std::string source = table_source(roots, inputs);
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << source;
  out.close();
  if (!out) {
    std::cerr << "generate_roots: cannot write " << argv[1] << '\n';
    return 1;
  }
  return 0;
}
