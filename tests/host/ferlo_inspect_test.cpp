// ferlo inspect on files written by the settings classes.
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/compound_file.h"
#include "rtl/stream.h"
#include "storage/codec.h"
#include "storage/information_storage.h"
#include "support/temp_dir.h"

namespace ferlo {
namespace {

std::string RunFerlo(const std::string& args, int* status = nullptr) {
  std::string cmd = std::string(FERLO_TOOL) + " " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (status) *status = WEXITSTATUS(rc);
  return out;
}

class TInspected : public TInformationStorage {
  FERLO_CLASS(TInspected, TInformationStorage)
 public:
  using TInformationStorage::TInformationStorage;
  static const TPropertyTable& PropertyTable() {
    static const TPropertyTable t = TPropertyBuilder<TInspected>(&TInformationStorage::PropertyTable())
                                        .String("HostName", &TInspected::HostName)
                                        .String("Password", &TInspected::Password)
                                        .Integer("Port", &TInspected::Port, 21)
                                        .Done();
    return t;
  }
  const TPropertyTable& Properties() const override { return PropertyTable(); }
  std::string HostName, Password;
  int32_t Port = 0;
};

TEST(FerloInspect, ListsElementsAndDecodesSettings) {
  test::TempDir dir;
  std::string file = dir / "site.ftp";
  {
    auto* s = TInformationStorage::Create<TInspected>(file);
    s->HostName = "ftp.example.com";
    s->Password = "secret";
    s->Port = 2121;
    TStringStream names("Work\r\nHome\r\n");
    s->SaveStream("Transfer Queues", names);
    TInformationStorage::Free(s);
  }
  int status = -1;
  std::string out = RunFerlo("inspect " + file, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("Settings"), std::string::npos) << out;
  EXPECT_NE(out.find("HostName = \"ftp.example.com\""), std::string::npos) << out;
  EXPECT_NE(out.find("Port = 2121"), std::string::npos) << out;
  EXPECT_NE(out.find("Version = 3"), std::string::npos) << out;
  EXPECT_NE(out.find("Password = ***"), std::string::npos) << out;
  EXPECT_EQ(out.find("secret"), std::string::npos) << out;
  EXPECT_NE(out.find("    Work"), std::string::npos) << out;
}

// A hostile or damaged profile: lists nested far deeper than stored values may
// go. What was read is printed, and a line says where the reading stopped.
TEST(FerloInspect, ADeepStreamPrintsWhatWasReadAndWhereItStopped) {
  test::TempDir dir;
  const std::string file = dir / "deep.ftp";
  const std::string plain = std::string("\x04" "Port\x02\x15") + "\x05" "Lines" + std::string(5000, '\x01') +
                            std::string(5001, '\0');
  {
    TStringStream in(plain);
    TMemoryStream packed;
    CompressStream(in, packed);
    auto cf = platform::CompoundFile::Create(file);
    cf->WriteStream("Settings", std::string(static_cast<const char*>(packed.Memory()), size_t(packed.Size())));
    cf->Close();
  }
  int status = -1;
  std::string out = RunFerlo("inspect " + file, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("    Port = 21\n"), std::string::npos) << out;
  EXPECT_NE(out.find("    (reading stopped: values nested more than 128 levels deep at byte "), std::string::npos) << out;
  EXPECT_NE(out.find(" more bytes not in property form)"), std::string::npos) << out;
}

TEST(FerloInspect, RefusesWhatIsNotACompoundFile) {
  test::TempDir dir;
  std::string file = dir / "plain.txt";
  { std::ofstream(file) << "hello"; }
  int status = 0;
  std::string out = RunFerlo("inspect " + file, &status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("not a compound file"), std::string::npos) << out;
  EXPECT_EQ(test::ReadFile(file), "hello");
}

}  // namespace
}  // namespace ferlo
