#include "inspect/environment_file.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "inspect/probe.h"
#include "tests/inspect/findings.h"
#include "tests/inspect/own_view.h"
#include "tests/support/temporary_directory.h"

namespace inspect {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

class EnvironmentFileTest : public testing::Test {
 protected:
  EnvironmentFileTest() {
    directory_.Write("jobmill.conf", "OPTIONS='-p 5000'\nOMP_NUM_THREADS=2\n");
  }

  Findings Check() const {
    Findings findings = CheckEnvironmentFile(
        SiteOf(directory_.path(), "jobmill", directory_.File("vkjobmill.exe")));
    // Where another account than root runs the tests, their files are its own.
    if (geteuid() != 0) {
      std::erase_if(findings, [](auto& f) { return f.id == "environment.writable"; });
    }
    return findings;
  }
  Findings Check(const std::string& text) const {
    directory_.Write(".vk_corvane_env", text);
    return Check();
  }
  std::vector<std::string> IdsOf(const std::string& text) const { return Ids(Check(text)); }

  TemporaryDirectory directory_;
};

TEST_F(EnvironmentFileTest, NothingIsFoundInAGoodOne) {
  EXPECT_THAT(
      IdsOf("SIM_HOME /opt/sim\nPATH /opt/sim/bin:/opt/x\nLD_LIBRARY_PATH\t/opt/sim/lib\n"
            "PATH /y LM_LICENSE_FILE 27000@a LM_LICENSE_FILE 27000@b LICENSE_TOKEN_FILE /x\n"),
      IsEmpty());
  EXPECT_THAT(IdsOf(""), IsEmpty());
}

TEST_F(EnvironmentFileTest, SiteNeedsNone) {
  EXPECT_THAT(Ids(Check()), IsEmpty());
}

TEST_F(EnvironmentFileTest, FileThatIsNotTheOneOfTheConfigurationIsFound) {
  const std::string configured = directory_.Write("environment", "A 1\n");
  EXPECT_THAT(Ids(Check()), ElementsAre("warning environment.not-linked"));
  EXPECT_THAT(IdsOf("A 1\n"), ElementsAre("warning environment.not-linked"));
  std::filesystem::remove(directory_.File(".vk_corvane_env"));
  std::filesystem::create_symlink("environment", directory_.File(".vk_corvane_env"));
  EXPECT_THAT(Ids(Check()), IsEmpty());
}

TEST_F(EnvironmentFileTest, FileThatIsTakenForNoneIsFound) {
  const std::string file = directory_.File(".vk_corvane_env");
  std::filesystem::create_symlink("nothing", file);
  EXPECT_THAT(Ids(Check()), ElementsAre("error environment.unreadable"));
  std::filesystem::remove(file);
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  EXPECT_THAT(Ids(Check()), ElementsAre("error environment.unreadable"));
}

TEST_F(EnvironmentFileTest, FileThatOnlyRootCanReadIsNotCalledGood) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  chmod(directory_.path().c_str(), 0755);
  chmod(directory_.Write(".vk_corvane_env", "A 1\n").c_str(), 0600);
  const auto ids = Ask([this] {
    return setgroups(0, nullptr) == 0 && setuid(61234) == 0 ? Ids(Check()).at(0) : "";
  });
  EXPECT_EQ(ids, "unchecked environment.unchecked");
}

TEST_F(EnvironmentFileTest, FileThatOthersCanWriteIsFound) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  chmod(directory_.Write(".vk_corvane_env", "A 1\n").c_str(), 0622);
  EXPECT_THAT(Ids(Check()), ElementsAre("error environment.writable"));
}

TEST_F(EnvironmentFileTest, OddNumberOfWordsIsFound) {
  EXPECT_THAT(IdsOf("A 1\nB\n"), ElementsAre("error environment.odd:2"));
  EXPECT_THAT(IdsOf("A"), ElementsAre("error environment.odd:1"));
}

TEST_F(EnvironmentFileTest, OverLongEntryIsFoundAndTheOnesAfterItAreLookedAt) {
  const std::string fits(255, 'x');
  EXPECT_THAT(IdsOf("A " + fits + "\n" + fits + " 1\n"), IsEmpty());
  EXPECT_THAT(IdsOf("A " + fits + "x\nIFS 1\n"),
              ElementsAre("error environment.too-long:1", "warning environment.special:2"));
  EXPECT_THAT(IdsOf("\n" + fits + "x 1\nIFS 1"),
              ElementsAre("error environment.too-long:2", "warning environment.special:3"));
  // The one after it may have its name.
  EXPECT_THAT(IdsOf("IFS " + fits + "x\nIFS 1\n"),
              ElementsAre("error environment.too-long:1", "warning environment.special:2"));
}

TEST_F(EnvironmentFileTest, ZeroByteThatEndsTheFileIsFound) {
  EXPECT_THAT(IdsOf(std::string("A 1\n\0B 2\nIFS 3\n", 15)),
              ElementsAre("error environment.zero-byte:2"));
}

TEST_F(EnvironmentFileTest, ValueThatIsJoinedToAFormerOneIsFound) {
  const Findings start = Check("OMP_NUM_THREADS 4\n");
  ASSERT_THAT(Ids(start), ElementsAre("warning environment.prefixed:1"));
  EXPECT_THAT(start[0].what, HasSubstr("in the daemon's environment"));
  const Findings twice = Check("A 1\nB 1\nA 2\n");
  ASSERT_THAT(Ids(twice), ElementsAre("warning environment.prefixed:3"));
  EXPECT_THAT(twice[0].what, HasSubstr("on line 1"));
}

TEST_F(EnvironmentFileTest, NamesThatLoadersAndShellsHeedAreFound) {
  for (const char* name : {"LD_PRELOAD", "LD_AUDIT", "GLIBC_TUNABLES", "BASH_ENV", "ENV", "IFS",
                           "SHELLOPTS", "BASH_FUNC_x", "PS4", "HOME", "USER", "SHELL"}) {
    EXPECT_THAT(IdsOf(name + std::string(" x\n")), ElementsAre("warning environment.special:1"))
        << name;
  }
}

TEST_F(EnvironmentFileTest, SearchPathThroughTheDataIsFound) {
  for (const char* path : {"bin", "/a:", ":/a", "/a::/b", "/a:b", "."}) {
    EXPECT_THAT(IdsOf(std::string("PATH ") + path),
                ElementsAre("warning environment.relative-directory:1"))
        << path;
  }
  EXPECT_THAT(IdsOf("LD_LIBRARY_PATH lib"),
              ElementsAre("warning environment.relative-directory:1"));
}

TEST_F(EnvironmentFileTest, SecretIsFoundAndNotShown) {
  for (const char* entry : {"DB_PASSWORD hunter2", "password hunter2", "GITHUB_TOKEN hunter2",
                            "API_KEY hunter2", "PROXY http://me:hunter2@proxy/"}) {
    const Findings findings = Check(entry);
    ASSERT_THAT(Ids(findings), ElementsAre("warning environment.secret:1")) << entry;
    EXPECT_THAT(findings[0].what + findings[0].consequence + findings[0].remedy,
                Not(HasSubstr("hunter2")));
  }
}

TEST_F(EnvironmentFileTest, ValueInThePlaceOfANameIsNotShown) {
  for (const char* text : {"A DB_PASSWORD hunter2", "A PW token-hunter2 B hunter2 C token-hunter2",
                           "hunter2/ 1 hunter2=3 '4 PW hunter2 1 hunter2 '2"}) {
    const Findings findings = Check(text);
    EXPECT_THAT(findings, Not(IsEmpty()));
    for (const Finding& finding : findings) EXPECT_THAT(finding.what, Not(HasSubstr("hunter2")));
  }
}

TEST_F(EnvironmentFileTest, AssignmentsOfAShellAreFound) {
  const Findings findings = Check("PASSWORD=hunter2\nB=2\n");
  ASSERT_THAT(Ids(findings), ElementsAre("error environment.equals-sign:1"));
  EXPECT_THAT(findings[0].what, Not(HasSubstr("hunter2")));
  const Findings exports = Check("export A=1\n");
  ASSERT_THAT(Ids(exports), ElementsAre("error environment.odd-name:1"));
  EXPECT_EQ(exports[0].remedy, "export is no command here: write NAME VALUE");
  EXPECT_THAT(IdsOf("# comment\nA 1\n"), ElementsAre("warning environment.odd-name:1"));
  EXPECT_THAT(IdsOf("A 'x\n"), ElementsAre("warning environment.quotes:1"));
  EXPECT_THAT(IdsOf("A \"x\"\n"), ElementsAre("warning environment.quotes:1"));
}

TEST_F(EnvironmentFileTest, EnvironmentInWhichNoShellStartsIsFound) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const TemporaryDirectory libraries;
  chmod(libraries.path().c_str(), 0755);
  chmod(libraries.Write("libc.so.6", "no library\n").c_str(), 0644);
  directory_.Write(".vk_corvane_users", "alice daemon 1\n");
  EXPECT_THAT(IdsOf("A b\n"), IsEmpty());
  const std::string text = "LD_LIBRARY_PATH " + libraries.path().string() + "\n";
  EXPECT_THAT(IdsOf(text), ElementsAre("error environment.no-shell"));
}

TEST_F(EnvironmentFileTest, ValueThatIsCutIsFound) {
  EXPECT_THAT(IdsOf("A " + std::string(5000, 'x') + "\n"),
              testing::Contains("error environment.too-long:1"));
}

TEST_F(EnvironmentFileTest, ShellIsTriedAsTheAccountThatRunsIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  chmod(directory_.path().c_str(), 0755);
  chmod(directory_.Write(".vk_corvane_env", "A 1\n").c_str(), 0644);
  const auto ids = [&](const std::vector<std::string>& words) {
    return IdsIn(CheckEnvironmentFile(SiteOf(words, directory_.File("vkjobmill.exe"))));
  };
  EXPECT_EQ(ids({"-p", "5000", "-u"}), "");
  EXPECT_EQ(AsNobody([&] { return ids({"-p", "5000", "-u", "-l"}); }), "");
  EXPECT_EQ(AsNobody([&] { return ids({"-p", "5000", "-l"}); }), "");
}

TEST_F(EnvironmentFileTest, ShellThatNeverStartsIsNotTheFilesFault) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string shell = directory_.Write("bash", "#!/bin/sh\nexit 3\n");
  chmod(shell.c_str(), 0755);
  directory_.Write(".vk_corvane_env", "A 1\n");
  const std::string found = WithMounts({{shell, "/usr/bin/bash"}}, [&] {
    return IdsIn(
        CheckEnvironmentFile(SiteOf({"-p", "5000", "-u", "-l"}, directory_.File("vkjobmill.exe"))));
  });
  if (found == "no mount") GTEST_SKIP() << "nothing can be mounted here";
  EXPECT_EQ(found, "");
}

}  // namespace
}  // namespace inspect
