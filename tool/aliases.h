// Local names ("root", as cron and at write them) and the addresses they stand for: a file in
// the form of /etc/aliases, as msmtp reads it, and the account's mail domain.
//
//   # a comment, to the end of the line
//   root: admin@example.org, carol@example.org
//   postmaster: root
//   backup: ops@example.org,
//     oncall@example.org
//   default: admin@example.org
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Velbrook::Tool {

class Aliases {
 public:
  // On a mistake returns nothing, with error "FILE:LINE: what is wrong" or "FILE: why".
  static std::optional<Aliases> Load(const std::string& path, std::string& error);
  static std::optional<Aliases> Parse(const std::string& text, const std::string& file,
                                      std::string& error);

  // The entry of name, in any case, else that of `default`; nullptr where neither is listed.
  const std::vector<std::string>* Find(const std::string& name) const;

 private:
  std::map<std::string, std::vector<std::string>> entries;  // names in lower case
};

// How a name without '@' becomes addresses: through the aliases (an entry's own local names
// too), else qualified with the mail domain.
class LocalNames {
 public:
  LocalNames(std::optional<Aliases> aliases, std::string aliasesFile, std::string mailDomain)
      : aliases(std::move(aliases)),
        aliasesFile(std::move(aliasesFile)),
        mailDomain(std::move(mailDomain)) {}

  // list, an address list, with each bare local name in it replaced by what it stands for.
  // Throws AddressErrors::kInvalidAddress, detail naming the keys that would help, for a name
  // that stands for nothing, or for a file, a program or an include.
  std::string Expand(const std::string& list, std::string& detail) const;
  // A sender without '@' qualified with the mail domain; throws as Expand where there is none.
  std::string QualifySender(const std::string& sender, std::string& detail) const;

  const std::string& MailDomain() const { return mailDomain; }

 private:
  std::vector<std::string> Resolve(const std::string& name, int depth, std::string& detail) const;

  std::optional<Aliases> aliases;
  std::string aliasesFile;
  std::string mailDomain;
};

}  // namespace Velbrook::Tool
