/*
 * Checks the two key-file functions purely in memory: text goes in as string literals, and the
 * returned value is compared with what the row expects. Each test walks a table of rows that share
 * no state, so a row can be added or moved without touching the others. The first table covers
 * finding a single Exec value, the second covers removing handler ids while the rest of the text
 * survives byte for byte.
 */
#include "desktop/key_files.hpp"

#include <gtest/gtest.h>

namespace velkin {
namespace {

TEST(DesktopEntryExec, TheOneExecKeyOfTheDesktopEntryGroup) {
  struct Case {
    std::string text;
    // Empty both when the group has no Exec key and when it has two, so a row cannot tell these
    // outcomes apart. A found value is a view into the row's own text, which therefore has to
    // outlive the comparison.
    std::optional<std::string_view> exec;
  };
  const std::vector<Case> cases{
      {"[Desktop Entry]\nType=Application\nExec=/a/VelkinBootstrapper %u\nTerminal=false\n", "/a/VelkinBootstrapper %u"},
      {"# made by hand\n[Desktop Entry]\r\nExec = \"/a b/x\" %u \r\n", "\"/a b/x\" %u"},
      {"[Desktop Entry]\nExec=/a/x %u", "/a/x %u"},
      // Another group's Exec, a localised or longer key, a comment: none is the entry's Exec.
      {"[Desktop Entry]\nName=x\n[Desktop Action new]\nExec=/a/x %u\n", std::nullopt},
      {"[Desktop Entry]\nExec[de]=/a/x %u\nTryExec=/a/x\n#Exec=/a/x %u\n", std::nullopt},
      {"Exec=/a/x %u\n", std::nullopt},
      // Two of them: which one a desktop runs is anyone's guess.
      {"[Desktop Entry]\nExec=/a/x %u\nExec=/b/y %u\n", std::nullopt},
      {"", std::nullopt},
  };
  // The optionals compare by the characters viewed, not by address. The rows have no names, so a
  // failure prints the input text instead.
  for (const auto& c : cases) EXPECT_EQ(desktop_entry_exec(c.text), c.exec) << c.text;
}

TEST(DefaultHandlers, OnlyOurIdsGoAndEveryOtherByteStays) {
  // The order matters: the rows' removed indexes count into this list, 0 for velkin-player and 1
  // for q71-player.
  const std::vector<DefaultHandler> ours{{"x-scheme-handler/velkin-player", "velkin-player.desktop"},
                                         {"x-scheme-handler/q71-player", "q71-player.desktop"}};
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
    // Stays empty when no id was erased, even if a line for one of our types exists but lists only
    // another application.
    std::vector<std::size_t> removed;
  };
  // Surviving items keep their own semicolon and blanks. From "q71-player.desktop;other.desktop"
  // the first item goes and "other.desktop" stays without a semicolon, while
  // "a.desktop;q71-player.desktop" leaves "a.desktop;" with one. Ids are compared whole after
  // trimming, so " velkin-player.desktop ;" matches but "q71-player.desktop.old;" does not.
  const std::vector<Case> cases{
      {"our lines, as xdg-mime writes them",
       "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/velkin-player=velkin-player.desktop\n"
       "x-scheme-handler/q71-player=q71-player.desktop\n",
       "[Default Applications]\ntext/html=firefox.desktop\n", {0, 1}},
      {"ours listed among others: only our id goes",
       "[Default Applications]\nx-scheme-handler/velkin-player=other.desktop;velkin-player.desktop;\n"
       "x-scheme-handler/q71-player=q71-player.desktop;other.desktop\n",
       "[Default Applications]\nx-scheme-handler/velkin-player=other.desktop;\nx-scheme-handler/q71-player=other.desktop\n",
       {0, 1}},
      {"other groups, comments, blank lines and other keys untouched",
       "# written by hand\n\n[Added Associations]\nx-scheme-handler/velkin-player=velkin-player.desktop;\n\n"
       "[Default Applications]\n# keep me\nx-scheme-handler/velkin-player=velkin-player.desktop\n\n"
       "[Removed Associations]\nx-scheme-handler/q71-player=q71-player.desktop;\n",
       "# written by hand\n\n[Added Associations]\nx-scheme-handler/velkin-player=velkin-player.desktop;\n\n"
       "[Default Applications]\n# keep me\n\n[Removed Associations]\nx-scheme-handler/q71-player=q71-player.desktop;\n",
       {0}},
      {"CRLF line ends",
       "[Default Applications]\r\nx-scheme-handler/velkin-player=velkin-player.desktop\r\n"
       "x-scheme-handler/q71-player=a.desktop;q71-player.desktop\r\ntext/html=b.desktop\r\n",
       "[Default Applications]\r\nx-scheme-handler/q71-player=a.desktop;\r\ntext/html=b.desktop\r\n", {0, 1}},
      {"no final line feed, after our line",
       "[Default Applications]\ntext/html=b.desktop\nx-scheme-handler/velkin-player=velkin-player.desktop",
       "[Default Applications]\ntext/html=b.desktop\n", {0}},
      {"no final line feed, on another line",
       "[Default Applications]\nx-scheme-handler/velkin-player=velkin-player.desktop\ntext/html=b.desktop",
       "[Default Applications]\ntext/html=b.desktop", {0}},
      {"blanks around the key and the ids, the type in other case",
       "[Default Applications]\n X-Scheme-Handler/Velkin-Player = other.desktop ; velkin-player.desktop ;\n",
       "[Default Applications]\n X-Scheme-Handler/Velkin-Player = other.desktop ;\n", {0}},
      {"the group twice", "[Default Applications]\na/b=c.desktop\n[Default Applications]\nx-scheme-handler/q71-player=q71-player.desktop\n",
       "[Default Applications]\na/b=c.desktop\n[Default Applications]\n", {1}},
      {"another application's handler of our scheme, our id for another type, a similar id",
       "[Default Applications]\nx-scheme-handler/velkin-player=someone-else.desktop\n"
       "x-scheme-handler/velkin-studio=velkin-player.desktop\nx-scheme-handler/q71-player=q71-player.desktop.old;\n",
       "[Default Applications]\nx-scheme-handler/velkin-player=someone-else.desktop\n"
       "x-scheme-handler/velkin-studio=velkin-player.desktop\nx-scheme-handler/q71-player=q71-player.desktop.old;\n",
       {}},
      {"outside any group, and commented out",
       "x-scheme-handler/velkin-player=velkin-player.desktop\n[Default Applications]\n"
       "#x-scheme-handler/velkin-player=velkin-player.desktop\n",
       "x-scheme-handler/velkin-player=velkin-player.desktop\n[Default Applications]\n"
       "#x-scheme-handler/velkin-player=velkin-player.desktop\n",
       {}},
      {"an empty file", "", "", {}},
  };
  for (const auto& c : cases) {
    // Adds the row's name to any failure below, until the end of this pass through the loop.
    SCOPED_TRACE(c.name);
    const DefaultsEdit edit = without_default_handlers(c.text, ours);
    // Exact equality also catches a changed line end or a lost blank. Being an EXPECT, it lets the
    // index check run even when the text differs.
    EXPECT_EQ(edit.text, c.expected);
    EXPECT_EQ(edit.removed, c.removed);
  }
}

}  // namespace
}  // namespace velkin
