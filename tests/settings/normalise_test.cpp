// The two normalisations of the settings, over one table of edges.
#include <gtest/gtest.h>

#include <utility>

#include "settings/settings.h"

namespace brantlow {
namespace {

TEST(Normalise, BothFormsOverTheirEdges) {
  struct Case {
    uint32_t maxBlockSize, timeOut, overwrite;
    NormaliseForm form;
    uint32_t wantBlockSize, wantTimeOut, wantDisposition;
  };
  using enum NormaliseForm;
  const Case cases[] = {
      {4096, 2, 1, StartUp, 4096, 2, platform::CREATE_ALWAYS},
      {0, 2, 1, StartUp, 512, 2, platform::CREATE_ALWAYS},
      {10000, 2, 1, StartUp, 10000, 2, platform::CREATE_ALWAYS},
      {4294967295u, 2, 1, StartUp, 65464, 2, platform::CREATE_ALWAYS},
      {65464, 2, 1, StartUp, 65464, 2, platform::CREATE_ALWAYS},
      {65465, 2, 1, StartUp, 65464, 2, platform::CREATE_ALWAYS},
      {300, 2, 1, StartUp, 300, 2, platform::CREATE_ALWAYS},
      {1, 2, 1, StartUp, 1, 2, platform::CREATE_ALWAYS},
      {512, 0, 1, StartUp, 512, 0, platform::CREATE_ALWAYS},  // a stored 0 stays until the sheet
      {512, 0, 1, AfterProperties, 512, 2, platform::CREATE_ALWAYS},
      {0, 0, 1, AfterProperties, 512, 2, platform::CREATE_ALWAYS},
      {512, 4294967295u, 1, AfterProperties, 512, 4294967295u, platform::CREATE_ALWAYS},
      {512, 2, 0, StartUp, 512, 2, platform::CREATE_NEW},
      {512, 2, 7, AfterProperties, 512, 2, platform::CREATE_ALWAYS},  // any non-zero is on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.maxBlockSize << " " << c.timeOut << " " << c.overwrite << " "
                                    << (c.form == StartUp ? "start-up" : "after Properties"));
    ServerSettings settings;
    settings.MaxBlockSize = c.maxBlockSize;
    settings.TimeOut = c.timeOut;
    settings.OverwriteFile = c.overwrite;
    settings.CreateDisposition = 0;
    normaliseSettings(settings, c.form);
    EXPECT_EQ(settings.MaxBlockSize, c.wantBlockSize);
    EXPECT_EQ(settings.TimeOut, c.wantTimeOut);
    EXPECT_EQ(settings.CreateDisposition, c.wantDisposition);
  }
}

TEST(Normalise, WindowSizeAndMaxConnectionsIntoTheirBounds) {
  struct Case {
    uint32_t stored, wantWindow, wantConnections;
  };
  const Case cases[] = {
      {0, 64, 20},
      {1, 1, 1},
      {20, 20, 20},
      {64, 64, 64},
      {1024, 1024, 1024},
      {1025, 1024, 1024},
      {4294967295u, 1024, 1024},
  };
  for (NormaliseForm form : {NormaliseForm::StartUp, NormaliseForm::AfterProperties}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.stored);
      ServerSettings settings;
      settings.WindowSize = c.stored;
      settings.MaxConnections = c.stored;
      normaliseSettings(settings, form);
      EXPECT_EQ(settings.WindowSize, c.wantWindow);
      EXPECT_EQ(settings.MaxConnections, c.wantConnections);
    }
  }
}

TEST(Normalise, AllowUploadsIsZeroOrOne) {
  for (NormaliseForm form : {NormaliseForm::StartUp, NormaliseForm::AfterProperties}) {
    for (auto [stored, want] : {std::pair{0u, 0u}, {1u, 1u}, {2u, 1u}, {4294967295u, 1u}}) {
      SCOPED_TRACE(stored);
      ServerSettings settings;
      settings.AllowUploads = stored;
      normaliseSettings(settings, form);
      EXPECT_EQ(settings.AllowUploads, want);
    }
  }
}

TEST(Normalise, TheDefaults) {
  ServerSettings settings;
  EXPECT_EQ(settings.MaxBlockSize, 4096u);
  EXPECT_EQ(settings.TimeOut, 2u);
  EXPECT_EQ(settings.MaxRetries, 2u);
  EXPECT_EQ(settings.ServerPort, 69u);
  EXPECT_EQ(settings.OverwriteFile, 1u);
  EXPECT_EQ(settings.CheckDiskSpace, 0u);
  EXPECT_EQ(settings.CreateDisposition, platform::CREATE_ALWAYS);
  EXPECT_TRUE(rootDirectoryText(settings).empty());
  EXPECT_EQ(settings.ServerAddress[0], u'\0');
  EXPECT_EQ(settings.WindowSize, 64u);
  EXPECT_EQ(settings.MaxConnections, 20u);
  EXPECT_EQ(settings.AllowUploads, 1u);
  EXPECT_EQ(settings.AllowedClients[0], u'\0');
}

TEST(RootDirectory, KeepsAtMost255UnitsAndRoundTripsUtf8) {
  ServerSettings settings;
  setRootDirectoryUtf8(settings, "/srv/t\xc3\xa9l\xc3\xa9/\xf0\x9f\x93\x81");
  EXPECT_EQ(rootDirectoryUtf8(settings), "/srv/t\xc3\xa9l\xc3\xa9/\xf0\x9f\x93\x81");
  setRootDirectory(settings, std::u16string(300, u'r'));
  EXPECT_EQ(rootDirectoryText(settings).size(), 255u);
  setRootDirectory(settings, std::u16string(300, u'r'), 254);
  EXPECT_EQ(rootDirectoryText(settings).size(), 254u);
  setRootDirectoryUtf8(settings, "bad\xff");  // not UTF-8: the byte as its character
  EXPECT_EQ(rootDirectoryText(settings), u"bad\u00ff");
}

}  // namespace
}  // namespace brantlow
