// velbrook-sendmail's durable queue: a folder with one folder per message, holding the message
// as it is to follow DATA and its envelope. An entry is made under a temporary name, its files
// and itself synced, then renamed into place and the queue synced, so that whatever stops the
// program leaves either no entry or a whole one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tool/descriptor.h"

namespace Velbrook::Tool {

struct QueuedEnvelope {
  std::string account;                  // the account's name, "" for the default one
  std::string configFile;               // the file given with -C, "" for the usual places
  std::string sender;                   // "" for the null sender
  std::vector<std::string> recipients;  // those still due
  std::int64_t created = 0;             // seconds since the epoch
  int attempts = 0;
  std::int64_t nextAttempt = 0;
  std::string lastError;
  std::uint64_t size = 0;  // octets with CR LF line ends, as SIZE declares them
  bool eightBit = false;
  bool headerNeedsUtf8 = false;
  // -N, -R and -V as the sender gave them, so that every try asks for the same notifications.
  std::optional<std::string> dsnNotify;
  std::optional<std::string> dsnReturn;
  std::optional<std::string> envelopeId;
};

// "key value" lines; a backslash, a line break or a CR in a value is escaped.
std::string FormatEnvelope(const QueuedEnvelope& envelope);
std::optional<QueuedEnvelope> ParseEnvelope(const std::string& text, std::string& error);

class QueueDirectory {
 public:
  // Makes the folder, and those above it, where missing (0700); refuses a folder of another
  // user or one that others may enter. error is "PATH: what is wrong".
  static std::optional<QueueDirectory> Open(const std::string& path, std::string& error);

  const std::string& Path() const { return path; }

  enum class Added { kAdded, kTaken, kFailed };
  // A new entry holding the whole of message, read from its start, and envelope; on disk
  // before it returns kAdded. id "" asks for a fresh name, which id is then set to; kTaken
  // where an entry of that name exists.
  Added Add(const QueuedEnvelope& envelope, int message, std::string& id, std::string& error);

  // The entries' names, oldest first.
  std::vector<std::string> Entries() const;
  bool Read(const std::string& id, QueuedEnvelope& envelope, std::string& error) const;
  Descriptor OpenMessage(const std::string& id, std::string& error) const;
  // The envelope replaced as a whole: the old or the new one, never a part.
  bool Rewrite(const std::string& id, const QueuedEnvelope& envelope, std::string& error);
  bool Remove(const std::string& id, std::string& error);
  // Into failed/, where nothing is tried again.
  bool MoveToFailed(const std::string& id, std::string& error);
  // What a stopped program left: entries half made an hour ago or more, half removed ones.
  void RemoveLeftovers();
  // Opened (and made) in the queue folder, for the runners' lock.
  Descriptor OpenLockFile(std::string& error) const;

 private:
  QueueDirectory(std::string path, Descriptor folder)
      : path(std::move(path)), folder(std::move(folder)) {}
  std::string Where(const std::string& name) const {
    return name.empty() ? path : path + "/" + name;
  }
  bool Sync(int descriptor, const std::string& name, std::string& error) const;
  bool FillEntry(const std::string& name, const QueuedEnvelope& envelope, int message,
                 std::string& error);
  void RemoveEntryFolder(const std::string& name);

  std::string path;
  Descriptor folder;
};

}  // namespace Velbrook::Tool
