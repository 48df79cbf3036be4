/*
 * Keeps a mail queue on disk, one folder per message, holding the message's bytes and a text
 * envelope of "key value" lines. An entry is filled under a temporary name, synced, and only then
 * renamed to its id, so that a listing finds complete entries even after a crash. Envelopes are
 * replaced and entries removed by renames in the same way, and what an interrupted run leaves
 * under a temporary name is swept up later by age or prefix. A queue folder is opened only if it
 * belongs to the effective user and is closed to others. Failures are reported as text built from
 * errno, so the order of calls before a report matters.
 */
#include "tool/queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "net/file_io.h"

namespace Velbrook::Tool {

namespace {

constexpr char kMessage[] = "message";
constexpr char kEnvelope[] = "envelope";
constexpr char kNewEnvelope[] = ".envelope-new";
constexpr char kFailed[] = "failed";
constexpr char kLock[] = "lock";
// The leading dot of these two prefixes is what hides unfinished and half-deleted entries from
// Entries(); RemoveLeftovers() finds them again by the same prefixes.
constexpr char kMaking[] = ".tmp-";
constexpr char kRemoving[] = ".gone-";
// In seconds: an entry still being made counts as abandoned after an hour.
constexpr std::time_t kLeftoverAge = 3600;
constexpr std::size_t kMaxEnvelope = 1 << 20;

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// A raw line break in a value, as in a server's multi-line error, would start a new envelope line.
// The backslash is escaped too, so that Unescape() can tell a written "\n" from a backslash
// followed by an n.
std::string Escape(const std::string& value) {
  std::string escaped;
  for (char c : value) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\r') {
      escaped += "\\r";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// Reads each escape as a pair from left to right: C:\new is stored as C:\\new, and its first pair
// gives one backslash, leaving the n a plain letter. Replacing "\n" over the whole text instead
// would put a line break there. A lone backslash at the end is kept.
std::string Unescape(const std::string& value) {
  std::string plain;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      plain += value[i];
      continue;
    }
    const char next = value[++i];
    plain += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
  }
  return plain;
}

// Reads errno, so it must run before any other call that could change it.
std::string Failure(const std::string& where, const char* action) {
  return where + ": " + action + ": " + strerror(errno);
}

// From the start of from, whatever its offset.
bool CopyAll(int from, int to, const char*& action) {
  std::unique_ptr<char[]> buffer = std::make_unique<char[]>(kBlockSize);
  for (off_t offset = 0;;) {
    const ssize_t count = ReadOnceAt(from, buffer.get(), kBlockSize, offset);
    // Set ahead of each step, so that on false the caller can name the one that failed.
    action = "read";
    if (count < 0) return false;
    if (count == 0) return true;
    action = "write";
    if (!WriteFully(to, buffer.get(), static_cast<std::size_t>(count))) return false;
    offset += count;
  }
}

bool ReadAll(int descriptor, std::string& text) {
  char buffer[8192];
  for (;;) {
    const ssize_t count = ReadOnce(descriptor, buffer, sizeof buffer);
    if (count <= 0) return count == 0;
    text.append(buffer, static_cast<std::size_t>(count));
    // Checked after the append, so text may pass the limit by less than one buffer before it is
    // refused; exactly 1048576 bytes still pass. The errno set here gives Failure() a reason to
    // print, as a failed read would.
    if (text.size() > kMaxEnvelope) {
      errno = EFBIG;
      return false;
    }
  }
}

// Sixteen hex digits of the time, then eight at random: unique, and sorted by age.
std::string FreshName() {
  unsigned int random = 0;
  // The fallback is weaker, but a repeated name does no harm: Add() draws another when the rename
  // finds it taken.
  if (::getrandom(&random, sizeof random, 0) != sizeof random)
    random = static_cast<unsigned int>(::getpid()) ^ static_cast<unsigned int>(std::clock());
  char name[32];
  // The zero padding makes text order equal time order: 1700000000 becomes 000000006553f100. Names
  // made within the same second sort by their random part. The 24 digits and the NUL fit in name.
  std::snprintf(name, sizeof name, "%016llx%08x",
                static_cast<unsigned long long>(std::time(nullptr)), random);
  return name;
}

// At most 18 digits and no sign, so the largest value, 999999999999999999, fits a long long and
// std::stoll in TakeField() cannot throw.
bool IsNumber(const std::string& text) {
  return !text.empty() && text.size() < 19 && text.find_first_not_of("0123456789") == text.npos;
}

// Points into envelope, so the caller assigns through the result; null sends TakeField() on to the
// next kind of field.
std::string* TextField(const std::string& key, QueuedEnvelope& envelope) {
  if (key == "account") return &envelope.account;
  if (key == "config") return &envelope.configFile;
  if (key == "sender") return &envelope.sender;
  if (key == "error") return &envelope.lastError;
  return nullptr;
}

// These fields are optional: one whose key is missing stays without a value, which differs from a
// key with empty text after it.
std::optional<std::string>* GivenTextField(const std::string& key, QueuedEnvelope& envelope) {
  if (key == "dsn-notify") return &envelope.dsnNotify;
  if (key == "dsn-return") return &envelope.dsnReturn;
  if (key == "envid") return &envelope.envelopeId;
  return nullptr;
}

// The numeric keys, with how each is stored. The count of attempts is capped at 2^30 before it is
// narrowed to int, as an 18-digit number would not fit.
const struct {
  const char* key;
  void (*set)(QueuedEnvelope& envelope, long long number);
} kNumbers[] = {
    {"created", [](QueuedEnvelope& e, long long n) { e.created = n; }},
    {"attempts",
     [](QueuedEnvelope& e, long long n) { e.attempts = static_cast<int>(std::min(n, 1LL << 30)); }},
    {"next", [](QueuedEnvelope& e, long long n) { e.nextAttempt = n; }},
    {"size", [](QueuedEnvelope& e, long long n) { e.size = static_cast<std::uint64_t>(n); }},
    {"8bit", [](QueuedEnvelope& e, long long n) { e.eightBit = n != 0; }},
    {"utf8-header", [](QueuedEnvelope& e, long long n) { e.headerNeedsUtf8 = n != 0; }},
};

// Each "key value" line; false for a number that is none. A key of a later version is passed
// over, so that going back to this one loses no message.
bool TakeField(const std::string& key, const std::string& value, QueuedEnvelope& envelope) {
  // The one key that adds up when repeated, one line per recipient in order; for the others the
  // last line wins.
  if (key == "to") {
    envelope.recipients.push_back(value);
    return true;
  }
  if (std::string* text = TextField(key, envelope)) {
    *text = value;
    return true;
  }
  if (std::optional<std::string>* text = GivenTextField(key, envelope)) {
    *text = value;
    return true;
  }
  for (const auto& number : kNumbers) {
    if (key != number.key) continue;
    if (!IsNumber(value)) return false;
    number.set(envelope, std::stoll(value));
  }
  return true;
}

// Makes each folder of path that is missing, private to its user; a folder made is synced
// into the one above it, as an entry is into the queue.
bool MakeFolders(const std::string& path, std::string& error) {
  // Each round takes the path up to the next slash, and the last round, where find gives npos, the
  // whole path: /var/q yields /var, then /var/q. The search starts past index 1, so a leading
  // slash is not taken for a folder of its own.
  for (std::size_t slash = 1; slash != std::string::npos;) {
    slash = path.find('/', slash + 1);
    const std::string folder = path.substr(0, slash);
    if (::mkdir(folder.c_str(), 0700) != 0) {
      // An existing folder is left as it is, mode included; CheckOwnFolder() judges the last one.
      if (errno == EEXIST) continue;
      error = Failure(folder, "cannot make the folder");
      return false;
    }
    // The minimum of 1 keeps the root's slash: for /var the last slash is at 0, and the folder
    // above must be "/", not an empty path.
    const std::string above = folder.substr(0, std::max<std::size_t>(folder.rfind('/'), 1));
    Descriptor parent(::open(above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.Get() < 0 || ::fsync(parent.Get()) != 0) {
      error = Failure(above, "fsync");
      return false;
    }
  }
  return true;
}

// Looks at the open descriptor rather than the path, so the folder checked is the very one the
// queue goes on to use. A mode of 0700 passes; 0750 leaves 050 under the mask and is refused, not
// corrected.
bool CheckOwnFolder(int folder, const std::string& path, std::string& error) {
  struct stat status {};
  if (::fstat(folder, &status) != 0) {
    error = Failure(path, "stat");
    return false;
  }
  if (status.st_uid != ::geteuid()) {
    error = path + ": the queue folder belongs to user " + std::to_string(status.st_uid) +
            ", not to this one (" + std::to_string(::geteuid()) + ")";
    return false;
  }
  if ((status.st_mode & 077) == 0) return true;
  error = path + ": others may enter the queue folder (mode " + OctalMode(status.st_mode) +
          "); run 'chmod 700 " + path + "'";
  return false;
}

}  // namespace

// ParseEnvelope() reads this back. Keys with an empty value are still written with their space, as
// in "error ", because a line without a space is rejected there.
std::string FormatEnvelope(const QueuedEnvelope& envelope) {
  std::string text = "account " + Escape(envelope.account) + "\nconfig " +
                     Escape(envelope.configFile) + "\nsender " + Escape(envelope.sender) + "\n";
  for (const std::string& recipient : envelope.recipients) text += "to " + Escape(recipient) + "\n";
  text += "created " + std::to_string(envelope.created) + "\nattempts " +
          std::to_string(envelope.attempts) + "\nnext " + std::to_string(envelope.nextAttempt) +
          "\nsize " + std::to_string(envelope.size) + "\n8bit " + (envelope.eightBit ? "1" : "0") +
          "\nutf8-header " + (envelope.headerNeedsUtf8 ? "1" : "0") + "\nerror " +
          Escape(envelope.lastError) + "\n";
  const std::pair<const char*, const std::optional<std::string>*> given[] = {
      {"dsn-notify", &envelope.dsnNotify},
      {"dsn-return", &envelope.dsnReturn},
      {"envid", &envelope.envelopeId}};
  // Written only where a value is present, so that its absence survives the round trip.
  for (const auto& [key, value] : given)
    if (*value) text += std::string(key) + " " + Escape(**value) + "\n";
  return text;
}

std::optional<QueuedEnvelope> ParseEnvelope(const std::string& text, std::string& error) {
  QueuedEnvelope envelope;
  int number = 0;
  for (std::size_t start = 0; start < text.size();) {
    // A last line without its line break ends at the end of the text and is read like the others.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    const std::size_t space = line.find(' ');
    // Split at the first space only, so values may hold spaces themselves. A blank line has none
    // and fails the whole envelope.
    if (space == std::string::npos ||
        !TakeField(line.substr(0, space), Unescape(line.substr(space + 1)), envelope)) {
      error = "line " + std::to_string(number) + " of the envelope is not understood";
      return std::nullopt;
    }
  }
  // Zero is what a missing "created" line leaves, so a file cut short before that line is caught
  // here.
  if (envelope.created == 0 || envelope.recipients.empty()) {
    error = "the envelope has no date or no recipient";
    return std::nullopt;
  }
  return envelope;
}

std::optional<QueueDirectory> QueueDirectory::Open(const std::string& path, std::string& error) {
  if (!MakeFolders(path, error)) return std::nullopt;
  Descriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.Get() < 0) {
    error = Failure(path, "cannot open the queue folder");
    return std::nullopt;
  }
  if (!CheckOwnFolder(folder.Get(), path, error)) return std::nullopt;
  return QueueDirectory(path, std::move(folder));
}

// The name serves only the error text; an empty one stands for the queue folder itself.
bool QueueDirectory::Sync(int descriptor, const std::string& name, std::string& error) const {
  if (::fsync(descriptor) == 0) return true;
  error = Failure(Where(name), "fsync");
  return false;
}

// Syncs the message, the envelope and then the folder that lists them, so that Add() renames only
// an entry whose contents are already on disk. On failure the partly filled folder is left for
// Add() to remove.
bool QueueDirectory::FillEntry(const std::string& name, const QueuedEnvelope& envelope, int message,
                               std::string& error) {
  Descriptor entry(::openat(folder.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Descriptor file(::openat(entry.Get(), kMessage, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  const char* action = "create";
  if (file.Get() < 0 || !CopyAll(message, file.Get(), action)) {
    error = Failure(Where(name + "/" + kMessage), action);
    return false;
  }
  if (!Sync(file.Get(), name + "/" + kMessage, error)) return false;
  const std::string text = FormatEnvelope(envelope);
  file =
      Descriptor(::openat(entry.Get(), kEnvelope, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (file.Get() < 0 || !WriteFully(file.Get(), text.data(), text.size())) {
    error = Failure(Where(name + "/" + kEnvelope), file.Get() < 0 ? "create" : "write");
    return false;
  }
  return Sync(file.Get(), name + "/" + kEnvelope, error) && Sync(entry.Get(), name, error);
}

// With an empty id a fresh one is chosen and stored in id; a given id that is in use yields
// kTaken, with error left as it was.
QueueDirectory::Added QueueDirectory::Add(const QueuedEnvelope& envelope, int message,
                                          std::string& id, std::string& error) {
  // Made inside the queue folder, so that the later rename stays within one file system and moves
  // the entry in one step.
  std::string made = Where(std::string(kMaking) + "XXXXXX");
  if (::mkdtemp(&made[0]) == nullptr) {
    error = Failure(made, "cannot make a folder");
    return Added::kFailed;
  }
  const std::string name = made.substr(path.size() + 1);
  if (!FillEntry(name, envelope, message, error)) {
    RemoveEntryFolder(name);
    return Added::kFailed;
  }
  const bool fresh = id.empty();
  if (fresh) id = FreshName();
  // Renaming onto a folder that has files in it fails, which makes this both the test for a free
  // id and the claim on it, with no gap between the two for another process.
  while (::renameat(folder.Get(), name.c_str(), folder.Get(), id.c_str()) != 0) {
    const int why = errno;
    const bool taken = why == EEXIST || why == ENOTEMPTY;
    if (taken && fresh) {
      id = FreshName();
      continue;
    }
    RemoveEntryFolder(name);
    if (taken) return Added::kTaken;
    // Removing the folder has overwritten errno, which Failure() is about to read.
    errno = why;
    error = Failure(Where(id), "rename");
    return Added::kFailed;
  }
  // Makes the rename itself last through a crash; until then the entry could come back under its
  // temporary name.
  if (Sync(folder.Get(), "", error)) return Added::kAdded;
  // The caller hears of a failure, so the entry must not stay to be sent as well.
  RemoveEntryFolder(id);
  return Added::kFailed;
}

std::vector<std::string> QueueDirectory::Entries() const {
  std::vector<std::string> names;
  // Opened anew instead of duplicated, since a duplicate would share its read position with folder
  // and a second listing would start where the first ended.
  Descriptor copy(::openat(folder.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* listing = copy.Get() < 0 ? nullptr : ::fdopendir(copy.Release());
  if (listing == nullptr) return names;
  std::unique_ptr<DIR, int (*)(DIR*)> owner(listing, ::closedir);
  while (const dirent* found = ::readdir(listing)) {
    const std::string name = found->d_name;
    if (name[0] == '.' || name == kFailed || name == kLock) continue;
    names.push_back(name);
  }
  // Ids from FreshName() begin with the time, so the oldest come first.
  std::sort(names.begin(), names.end());
  return names;
}

// Assigns envelope only once the whole file has been parsed; on failure the caller's copy is
// unchanged.
bool QueueDirectory::Read(const std::string& id, QueuedEnvelope& envelope,
                          std::string& error) const {
  const std::string name = id + "/" + kEnvelope;
  Descriptor file(::openat(folder.Get(), name.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (file.Get() < 0 || !ReadAll(file.Get(), text)) {
    error = Failure(Where(name), file.Get() < 0 ? "open" : "read");
    return false;
  }
  std::optional<QueuedEnvelope> parsed = ParseEnvelope(text, error);
  if (!parsed) {
    error = Where(name) + ": " + error;
    return false;
  }
  envelope = std::move(*parsed);
  return true;
}

Descriptor QueueDirectory::OpenMessage(const std::string& id, std::string& error) const {
  const std::string name = id + "/" + kMessage;
  Descriptor file(::openat(folder.Get(), name.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.Get() < 0) error = Failure(Where(name), "open");
  return file;
}

// Writes the new envelope beside the old one and renames it over, so a reader or a crash meets
// either the old text or the new, never a part. False from the last sync comes after the
// replacement, so the new envelope may already be in place.
bool QueueDirectory::Rewrite(const std::string& id, const QueuedEnvelope& envelope,
                             std::string& error) {
  Descriptor entry(::openat(folder.Get(), id.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::string text = FormatEnvelope(envelope);
  // Truncates instead of insisting on a new file, because an interrupted rewrite may have left one
  // behind.
  Descriptor file(entry.Get() < 0 ? -1
                                  : ::openat(entry.Get(), kNewEnvelope,
                                             O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (file.Get() < 0 || !WriteFully(file.Get(), text.data(), text.size())) {
    error = Failure(Where(id + "/" + kNewEnvelope), file.Get() < 0 ? "create" : "write");
    return false;
  }
  // Must come before the rename; otherwise a crash could leave the envelope's name on a file whose
  // contents never reached the disk.
  if (!Sync(file.Get(), id + "/" + kNewEnvelope, error)) return false;
  if (::renameat(entry.Get(), kNewEnvelope, entry.Get(), kEnvelope) != 0) {
    error = Failure(Where(id + "/" + kEnvelope), "rename");
    return false;
  }
  return Sync(entry.Get(), id, error);
}

// The rename takes the entry out of the listing in one step, before its files go one by one. If
// the deletion is cut short, or the sync fails, the rest waits under the hidden name for
// RemoveLeftovers().
bool QueueDirectory::Remove(const std::string& id, std::string& error) {
  const std::string gone = kRemoving + id;
  if (::renameat(folder.Get(), id.c_str(), folder.Get(), gone.c_str()) != 0) {
    error = Failure(Where(id), "rename");
    return false;
  }
  if (!Sync(folder.Get(), "", error)) return false;
  RemoveEntryFolder(gone);
  return true;
}

// Keeps the message and envelope together under the same id, in a subfolder that Entries() skips.
bool QueueDirectory::MoveToFailed(const std::string& id, std::string& error) {
  if (::mkdirat(folder.Get(), kFailed, 0700) != 0 && errno != EEXIST) {
    error = Failure(Where(kFailed), "cannot make the folder");
    return false;
  }
  Descriptor failed(::openat(folder.Get(), kFailed, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (failed.Get() < 0 || ::renameat(folder.Get(), id.c_str(), failed.Get(), id.c_str()) != 0) {
    error = Failure(Where(std::string(kFailed) + "/" + id), "rename");
    return false;
  }
  // Both folders changed, the one that gained the entry and the one that lost it. Syncing the
  // queue folder also covers a subfolder made just now.
  return Sync(failed.Get(), kFailed, error) && Sync(folder.Get(), "", error);
}

// Deletes just the three file names an entry can hold, then the folder, which stays if anything
// else is in it. Missing files are ignored and nothing is reported, so this also suits an entry
// that was only partly filled.
void QueueDirectory::RemoveEntryFolder(const std::string& name) {
  Descriptor entry(::openat(folder.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (entry.Get() >= 0) {
    for (const char* file : {kMessage, kEnvelope, kNewEnvelope}) ::unlinkat(entry.Get(), file, 0);
  }
  ::unlinkat(folder.Get(), name.c_str(), AT_REMOVEDIR);
}

void QueueDirectory::RemoveLeftovers() {
  Descriptor copy(::openat(folder.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* listing = copy.Get() < 0 ? nullptr : ::fdopendir(copy.Release());
  if (listing == nullptr) return;
  std::unique_ptr<DIR, int (*)(DIR*)> owner(listing, ::closedir);
  // Collected first and removed after the loop, as deleting while readdir is under way leaves it
  // open which names it still returns.
  std::vector<std::string> leftovers;
  const std::time_t now = std::time(nullptr);
  while (const dirent* found = ::readdir(listing)) {
    const std::string name = found->d_name;
    struct stat status {};
    const bool old = ::fstatat(folder.Get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                     now - status.st_mtime >= kLeftoverAge;
    // A removed entry can go at any age, since its rename already took it out of the queue. One
    // being made may belong to a process still filling it, so it stays until its folder's time is
    // 3600 seconds back, and also if that time cannot be read.
    if (StartsWith(name, kRemoving) || (StartsWith(name, kMaking) && old))
      leftovers.push_back(name);
  }
  for (const std::string& name : leftovers) RemoveEntryFolder(name);
}

// Only opens the file, making it if needed; taking the lock is up to the caller. A symbolic link
// under that name is refused.
Descriptor QueueDirectory::OpenLockFile(std::string& error) const {
  Descriptor file(::openat(folder.Get(), kLock, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (file.Get() < 0) error = Failure(Where(kLock), "open");
  return file;
}

}  // namespace Velbrook::Tool
