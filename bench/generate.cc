// Writes a pair of address books, ADDR.DB and BOOKS.DB, for the benchmark. The same kind,
// line count and seed always give the same bytes: the generator has its own random source
// and never asks the standard library for a distribution, whose results differ between
// library versions.
//
//   generate KIND LINES SEED DIRECTORY
//
// KIND is one of
//   realistic     lines of about 150 bytes: email, alias, name and further fields; a fifth
//                 of the aliases empty, names drawn from a small pool so that they repeat;
//                 BOOKS.DB of 200 lines
//   small         realistic lines, LINES of them in each book: the start of the process and
//                 the file cycle with next to no data
//   short         realistic lines cut to 40 bytes, where a key's window reaches past the
//                 line's end; BOOKS.DB of 200 lines
//   differ-early  lines of 4095 bytes whose fields are over 1024 bytes long and whose keys
//                 differ within their first bytes; BOOKS.DB of 200 such lines
//   equal-1024    like differ-early, but all keys of a file agree in their first 1024
//                 bytes once upper-cased (their letter case differs) and differ after them
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr char Separator = '\xDE';
constexpr int BookLines = 200;
constexpr std::size_t LongLine = 4095;
constexpr std::size_t KeyBytes = 1024;
constexpr std::size_t ShortLine = 40;

// splitmix64: tiny, fast, and the same on every machine.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // 0 to n - 1; the slight bias of the modulo does not matter here.
  std::size_t Below(std::size_t n) { return static_cast<std::size_t>(Next() % n); }
  bool OneIn(std::size_t n) { return Below(n) == 0; }
  template <std::size_t N>
  const char* Pick(const char* const (&words)[N]) {
    return words[Below(N)];
  }
  char Letter() { return static_cast<char>('a' + Below(26)); }
  char Digit() { return static_cast<char>('0' + Below(10)); }

 private:
  std::uint64_t state_;
};

const char* const FirstNames[] = {
    "Anna",  "Ben",    "Carla", "David",  "Emma",   "Felix",  "Greta", "Hans",  "Ida",   "Jonas",
    "Karin", "Lukas",  "Maria", "Niklas", "Olga",   "Paul",   "Rosa",  "Sven",  "Tanja", "Uwe",
    "Vera",  "Walter", "Xenia", "Yusuf",  "Zoe",    "Moritz", "Lea",   "Jan",   "Eva",   "Tim",
    "Sarah", "Peter",  "Julia", "Frank",  "Miriam", "Oskar",  "Heike", "Bernd", "Nora",  "Erik"};
const char* const LastNames[] = {
    "Adams",    "Becker",   "Schmidt",  "Fischer", "Weber",    "Meyer",   "Wagner", "Schulz",
    "Hoffmann", "Koch",     "Richter",  "Klein",   "Wolf",     "Neumann", "Braun",  "Zimmermann",
    "Krüger",   "Hartmann", "Lange",    "Werner",  "Krause",   "Lehmann", "Köhler", "Walter",
    "Baker",    "smith",    "Miller",   "Jones",   "Brown",    "Taylor",  "Wilson", "Evans",
    "O'Neill",  "van Dyk",  "de Vries", "Nowak",   "Kowalski", "Dubois",  "Rossi",  "Garcia"};
const char* const Domains[] = {"example.org",     "example.com",     "mail.example.net",
                               "post.example.de", "uni-example.edu", "example.co.uk"};
const char* const Streets[] = {"Hauptstrasse", "Bahnhofweg",     "Main Street", "Lindenallee",
                               "Park Road",    "Rue de la Paix", "Gartenweg",   "High Street"};
const char* const Cities[] = {"Berlin", "Hamburg", "Springfield", "Leeds",
                              "Lyon",   "Graz",    "Utrecht",     "Bern"};
const char* const Notes[] = {"",
                             "",
                             "met at the fair",
                             "call before noon",
                             "old school friend",
                             "invoice by mail",
                             "prefers letters",
                             ""};

void Number(Random& random, std::string& out, int digits) {
  for (int i = 0; i < digits; ++i) out += random.Digit();
}

std::string LowerAscii(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z')
      out += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      out += c;
  }
  return out;
}

// email, alias, name, phone, street, city, note: about 150 bytes in all.
std::string RealisticAddress(Random& random) {
  std::string first = random.Pick(FirstNames);
  std::string last = random.Pick(LastNames);
  std::string line = LowerAscii(first) + "." + LowerAscii(last);
  Number(random, line, 1 + static_cast<int>(random.Below(3)));
  line += "@";
  line += random.Pick(Domains);
  line += Separator;
  if (!random.OneIn(5)) {  // a fifth of the entries have no alias
    std::string alias = random.OneIn(2) ? LowerAscii(first) : first.substr(0, 1) + LowerAscii(last);
    if (random.OneIn(3)) Number(random, alias, 2);
    line += alias;
  }
  line += Separator;
  line += first + " " + last;
  line += Separator;
  line += "+49 ";
  Number(random, line, 3);
  line += " ";
  Number(random, line, 7);
  line += Separator;
  line += random.Pick(Streets);
  line += " ";
  Number(random, line, 1 + static_cast<int>(random.Below(3)));
  line += Separator;
  Number(random, line, 5);
  line += " ";
  line += random.Pick(Cities);
  line += Separator;
  line += random.Pick(Notes);
  line += Separator;
  while (line.size() < 148) line += random.Letter();  // free-text remarks
  return line;
}

// book name, then the file it lives in and a flag.
std::string RealisticBook(Random& random, int index) {
  std::string line = random.Pick(LastNames);
  line += " ";
  line += random.Pick(Cities);
  line += " ";
  line += std::to_string(index);
  line += Separator;
  line += "book";
  Number(random, line, 4);
  line += ".adr";
  line += Separator;
  line += random.OneIn(2) ? "shared" : "private";
  return line;
}

// A field of `length` letters of either case and some digits.
void RandomField(Random& random, std::string& out, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    char c = random.OneIn(8) ? random.Digit() : random.Letter();
    if (random.OneIn(2) && c >= 'a') c = static_cast<char>(c - 'a' + 'A');
    out += c;
  }
}

// Fields of 1100, 1300 and 1100 bytes, the rest filled to 4095 bytes. The key field is
// `keyField`; with `sharedPrefix` its first 1024 bytes are that prefix in a random mix of
// letter cases.
std::string LongLineOf(Random& random, int keyField, const std::string* sharedPrefix) {
  const std::size_t lengths[] = {1100, 1300, 1100};
  std::string line;
  for (int field = 0; field < 3; ++field) {
    if (field == keyField && sharedPrefix != nullptr) {
      for (char c : *sharedPrefix) {
        if (c >= 'a' && c <= 'z' && random.OneIn(2)) c = static_cast<char>(c - 'a' + 'A');
        line += c;
      }
      RandomField(random, line, lengths[field] - KeyBytes);
    } else {
      RandomField(random, line, lengths[field]);
    }
    line += Separator;
  }
  RandomField(random, line, LongLine - line.size());
  return line;
}

std::string LowerPrefix(Random& random) {
  std::string prefix;
  for (std::size_t i = 0; i < KeyBytes; ++i)
    prefix += random.OneIn(8) ? random.Digit() : random.Letter();
  return prefix;
}

void WriteLines(const std::string& path, int lines, Random& random,
                std::string (*make)(Random&, int)) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    std::perror(path.c_str());
    std::exit(1);
  }
  for (int i = 0; i < lines; ++i) {
    std::string line = make(random, i);
    line += "\r\n";
    std::fwrite(line.data(), 1, line.size(), file);
  }
  if (std::fclose(file) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

// The shared prefixes of the equal-1024 kind, one per file.
std::string addressPrefix, bookPrefix;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(
        stderr,
        "usage: generate realistic|small|short|differ-early|equal-1024 LINES SEED DIRECTORY\n");
    return 2;
  }
  std::string_view kind = argv[1];
  int lines = std::atoi(argv[2]);
  Random random(std::strtoull(argv[3], nullptr, 10));
  std::string directory = argv[4];
  std::string addr = directory + "/ADDR.DB", books = directory + "/BOOKS.DB";

  if (kind == "realistic") {
    WriteLines(addr, lines, random, [](Random& r, int) { return RealisticAddress(r); });
    WriteLines(books, BookLines, random, RealisticBook);
  } else if (kind == "small") {
    WriteLines(addr, lines, random, [](Random& r, int) { return RealisticAddress(r); });
    WriteLines(books, lines, random, RealisticBook);
  } else if (kind == "short") {
    WriteLines(addr, lines, random,
               [](Random& r, int) { return RealisticAddress(r).substr(0, ShortLine); });
    WriteLines(books, BookLines, random, RealisticBook);
  } else if (kind == "differ-early") {
    // ADDR.DB is sorted by its field 1 (alias), BOOKS.DB by its field 0.
    WriteLines(addr, lines, random, [](Random& r, int) { return LongLineOf(r, 1, nullptr); });
    WriteLines(books, BookLines, random, [](Random& r, int) { return LongLineOf(r, 0, nullptr); });
  } else if (kind == "equal-1024") {
    addressPrefix = LowerPrefix(random);
    bookPrefix = LowerPrefix(random);
    WriteLines(addr, lines, random,
               [](Random& r, int) { return LongLineOf(r, 1, &addressPrefix); });
    WriteLines(books, BookLines, random,
               [](Random& r, int) { return LongLineOf(r, 0, &bookPrefix); });
  } else {
    std::fprintf(stderr, "generate: unknown kind %s\n", argv[1]);
    return 2;
  }
  return 0;
}
