#include "tool/exit_status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "mail/errors.h"
#include "mail/smtp.h"

namespace {

using namespace Velbrook;
using namespace Velbrook::Tool;

Reply WithCode(int code) {
  Reply reply;
  reply.code = code;
  return reply;
}

// The fixed error texts the library's headers declare, read from the source itself, so that a
// text added without a class cannot pass unseen.
std::set<std::string> DeclaredTexts() {
  const std::regex declaration(R"re(inline constexpr char k\w+\[\] =\s*"(ERROR[^"]*)")re");
  std::set<std::string> texts;
  for (const char* folder : {"net", "message", "mail"}) {
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(VELBROOK_SOURCE_DIR) + "/" + folder)) {
      if (entry.path().extension() != ".h") continue;
      std::ifstream file(entry.path());
      std::stringstream content;
      content << file.rdbuf();
      const std::string source = content.str();
      for (std::sregex_iterator it(source.begin(), source.end(), declaration), end; it != end; ++it)
        texts.insert(std::regex_replace((*it)[1].str(), std::regex(R"(\\n)"), "\n"));
    }
  }
  return texts;
}

TEST(ErrorClasses, EveryDeclaredTextHasItsClassOnce) {
  const std::set<std::string> declared = DeclaredTexts();
  ASSERT_FALSE(declared.empty());
  std::set<std::string> classified;
  for (const ClassifiedError& error : AllErrors())
    EXPECT_TRUE(classified.insert(error.text).second) << "classified twice: " << error.text;
  EXPECT_EQ(classified, declared);
}

// Only a misuse of the library is a fault of the program; every failure a user can meet has
// a status that says what to do about it.
TEST(ErrorClasses, OnlyMisuseOfTheLibraryIsAnInternalError) {
  const std::set<std::string> misuse = {
      SocketErrors::kSendUnconnected,     SocketErrors::kReceiveUnconnected,
      SocketErrors::kRemoteIPUnconnected, SocketErrors::kAlreadyActive,
      SocketErrors::kActivateUnconnected, SocketErrors::kReceiveHookFailed,
      SocketErrors::kActivateTls,         SocketErrors::kTlsUnconnected,
  };
  for (const ClassifiedError& error : AllErrors()) {
    SCOPED_TRACE(error.text);
    for (int code : {0, 250, 421, 451, 550}) {
      const int status = ExitStatusFor(error.text, WithCode(code));
      EXPECT_EQ(status == kSoftware, misuse.count(error.text) == 1) << "code " << code;
    }
  }
  EXPECT_EQ(ExitStatusFor("ERROR of some other kind", Reply{}), kSoftware);
}

TEST(ExitStatus, RefusalsDependOnTheReplyCode) {
  const char* const refusals[] = {
      SmtpErrors::kSessionRefused,  SmtpErrors::kHeloRejected,      SmtpErrors::kEhloRejected,
      SmtpErrors::kSenderRejected,  SmtpErrors::kRecipientRejected, SmtpErrors::kDataRejected,
      SmtpErrors::kMessageRejected, SmtpErrors::kStartTlsRejected,
  };
  struct Case {
    int code;
    int status;
  };
  const Case cases[] = {
      {400, kTemporary},   {450, kTemporary},   {499, kTemporary}, {500, kUnavailable},
      {550, kUnavailable}, {599, kUnavailable}, {0, kProtocol},    {354, kProtocol},
  };
  for (const char* text : refusals) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << text << ", code " << c.code);
      EXPECT_EQ(ExitStatusFor(text, WithCode(c.code)), c.status);
      // The text counts, not where it is stored.
      EXPECT_EQ(ExitStatusFor(std::string(text).c_str(), WithCode(c.code)), c.status);
    }
  }
  EXPECT_EQ(ExitStatusFor(SmtpErrors::kAuthenticationFailed, WithCode(454)), kTemporary);
  EXPECT_EQ(ExitStatusFor(SmtpErrors::kAuthenticationFailed, WithCode(535)), kNoPermission);
}

// sysexits: EX_TEMPFAIL covers a mailer that could not create a connection; only a name
// that does not exist is final.
TEST(ExitStatus, ReachingTheServerFailsForNowUnlessItsNameDoesNotExist) {
  struct Case {
    const char* text;
    int status;
  };
  const Case cases[] = {
      {SocketErrors::kConnecting, kTemporary},
      {SocketErrors::kTimedOut, kTemporary},
      {SocketErrors::kResolvingTemporarily, kTemporary},
      {SocketErrors::kResolving, kNoHost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ExitStatusFor(c.text, Reply{}), c.status);
  }
}

}  // namespace
