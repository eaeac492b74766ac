/*
 * Tests the clash probe end to end: property lists are built in memory, written as XML or binary
 * files into a temporary folder, and the reported ClashKind is checked. Each case supplies makers
 * for the symbolic hot keys file and the input-sources file; a null maker leaves that file absent.
 * The parameterised suite runs every case in both forms. One further test points HOME at a
 * temporary folder to exercise probe_hotkey_clash, and another checks exact modifier-mask matching
 * directly.
 */
#include "ov-hotkey/service/clash.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

namespace ov::hotkey::service {
namespace {

namespace fs = std::filesystem;

// Small builders; each returns a fresh node owned by the caller.
plist_t str(const char* s) { return plist_new_string(s); }
// num makes unsigned integer nodes, the only integer type the probe's integer_value accepts.
plist_t num(std::uint64_t v) { return plist_new_uint(v); }
plist_t boolean(bool v) { return plist_new_bool(v ? 1 : 0); }
// Each value node becomes owned by the new dictionary, so only the root needs freeing, which
// write_plist does.
plist_t dict(std::initializer_list<std::pair<const char*, plist_t>> items) {
  plist_t d = plist_new_dict();
  for (auto [k, v] : items) plist_dict_set_item(d, k, v);
  return d;
}
// Items are appended in order, so positions match what the probe reads, such as parameters index 1
// and 2.
plist_t array(std::initializer_list<plist_t> items) {
  plist_t a = plist_new_array();
  for (auto v : items) plist_array_append_item(a, v);
  return a;
}

enum class Form { Xml, Binary };

// Takes ownership of root and frees it before writing. A failed ASSERT here returns only from this
// helper, leaving the file unwritten.
void write_plist(const fs::path& path, plist_t root, Form form) {
  char* data = nullptr;
  std::uint32_t length = 0;
  if (form == Form::Xml) {
    plist_to_xml(root, &data, &length);
  } else {
    plist_to_bin(root, &data, &length);
  }
  plist_free(root);
  ASSERT_NE(data, nullptr);
  std::ofstream(path, std::ios::binary).write(data, length);
  std::free(data);
}

using Maker = std::function<plist_t()>;

// enabled is a function, not a node, so each call of the returned maker builds fresh nodes. The
// parameters are [32, key, mask], of which the probe reads the last two; entry 61 is present but
// never read.
Maker symbolic_entry_60(plist_t (*enabled)(), std::uint64_t key, std::uint64_t mask) {
  return [=] {
    return dict({{"AppleSymbolicHotKeys",
                  dict({{"60", dict({{"enabled", enabled()},
                                     {"value", dict({{"parameters", array({num(32), num(key), num(mask)})},
                                                     {"type", str("standard")}})}})},
                        {"61", dict({{"enabled", boolean(true)}})}})}});
  };
}
// The four enabled variants cover both the boolean form and the integer form, each in its on and
// off state.
plist_t enabled_true() { return boolean(true); }
plist_t enabled_false() { return boolean(false); }
plist_t enabled_one() { return num(1); }
plist_t enabled_zero() { return num(0); }

plist_t layout() { return dict({{"InputSourceKind", str("Keyboard Layout")}, {"KeyboardLayout Name", str("U.S.")}}); }
plist_t mode(const char* bundle) {
  return dict({{"InputSourceKind", str("Input Mode")}, {"Bundle ID", str(bundle)}, {"Input Mode", str("x")}});
}
// A null bundle builds a method with no Bundle ID, which the probe counts as a source of its own.
plist_t method(const char* bundle) {
  if (!bundle) return dict({{"InputSourceKind", str("Keyboard Input Method")}});
  return dict({{"InputSourceKind", str("Keyboard Input Method")}, {"Bundle ID", str(bundle)}});
}
// Wraps a list under "AppleEnabledInputSources", the key the probe reads from the input-sources
// file.
Maker sources(std::function<plist_t()> list) {
  return [list] { return dict({{"AppleEnabledInputSources", list()}}); };
}

// Quartz flag bits as binding_modifier_mask yields them; for example, Control+Alt is 0x40000 |
// 0x80000 = 0xC0000.
constexpr std::uint64_t kControl = 0x40000;
constexpr std::uint64_t kAlt = 0x80000;

// One parameterised case: the files to write, the accelerator, whether another app holds it, and
// the expected kind.
struct ClashCase {
  const char* name;
  Maker symbolic;   // null: no file
  Maker hitoolbox;  // null: no file
  const char* accelerator;
  bool held;
  ClashKind kind;
};

// The file exists but has no entry 60, so the default Control+Space shortcut applies.
const Maker kNoEntry60 = [] { return dict({{"AppleSymbolicHotKeys", dict({{"61", dict({})}})}}); };
// A layout plus a mode counts as two sources, which is a clash when the shortcut matches;
// kLayoutOnly counts one, which is never a clash.
const Maker kLayoutAndMode = sources([] { return array({layout(), mode("com.example.im")}); });
const Maker kLayoutOnly = sources([] { return array({layout()}); });

class ClashProbeTest : public ::testing::TestWithParam<std::tuple<ClashCase, Form>> {
 protected:
  // Each case gets a fresh folder so files from one case cannot affect another; TearDown removes
  // it.
  void SetUp() override {
    char pattern[] = "/tmp/ov-clash-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

// Only files with a maker are written. The notice's hotkey must echo the accelerator unchanged,
// even when it is unparsable.
TEST_P(ClashProbeTest, Kind) {
  const auto& [c, form] = GetParam();
  if (c.symbolic) write_plist(dir / kSymbolicHotkeysFile, c.symbolic(), form);
  if (c.hitoolbox) write_plist(dir / kInputSourcesFile, c.hitoolbox(), form);
  auto notice = probe_hotkey_clash_in(dir, c.accelerator, c.held, KeyNaming::Mac);
  EXPECT_EQ(notice.kind, c.kind);
  EXPECT_EQ(notice.hotkey, c.accelerator);
}

// Some traces: MacKeyCodeIsTranslated stores key code 122 with Control and expects Control+F1 to
// match. KeyCodeOutOfRange stores 65585, which is past the 16-bit range, so nothing matches.
// DisabledAsZero keeps OtherApp because a disabled entry gives no input-source clash.
INSTANTIATE_TEST_SUITE_P(
    Preferences, ClashProbeTest,
    ::testing::Combine(
        ::testing::Values(
            ClashCase{"DefaultShortcutTwoSources", kNoEntry60, kLayoutAndMode, "Control+Space", false, ClashKind::InputSource},
            ClashCase{"InputSourceWinsOverOtherApp", kNoEntry60, kLayoutAndMode, "Control+Space", true, ClashKind::InputSource},
            ClashCase{"DefaultShortcutOneSource", kNoEntry60, kLayoutOnly, "Control+Space", false, ClashKind::None},
            ClashCase{"DefaultShortcutOtherCombination", kNoEntry60, kLayoutAndMode, "Control+Shift+Space", false, ClashKind::None},
            ClashCase{"NoSymbolicFileUsesDefault", nullptr, kLayoutAndMode, "Ctrl + Space", false, ClashKind::InputSource},
            ClashCase{"NoInputSourcesFile", kNoEntry60, nullptr, "Control+Space", false, ClashKind::None},
            ClashCase{"NoInputSourcesFileHeld", kNoEntry60, nullptr, "Control+Space", true, ClashKind::OtherApp},
            ClashCase{"CustomShortcutMatches", symbolic_entry_60(enabled_true, 49, kControl | kAlt), kLayoutAndMode,
                      "Control+Alt+Space", false, ClashKind::InputSource},
            ClashCase{"CustomShortcutReplacesDefault", symbolic_entry_60(enabled_true, 49, kControl | kAlt), kLayoutAndMode,
                      "Control+Space", false, ClashKind::None},
            ClashCase{"MacKeyCodeIsTranslated", symbolic_entry_60(enabled_true, 122, kControl), kLayoutAndMode, "Control+F1",
                      false, ClashKind::InputSource},
            ClashCase{"EnabledAsNonZeroInteger", symbolic_entry_60(enabled_one, 49, kControl), kLayoutAndMode,
                      "Control+Space", false, ClashKind::InputSource},
            ClashCase{"DisabledShortcut", symbolic_entry_60(enabled_false, 49, kControl), kLayoutAndMode, "Control+Space",
                      false, ClashKind::None},
            ClashCase{"DisabledAsZero", symbolic_entry_60(enabled_zero, 49, kControl), kLayoutAndMode, "Control+Space", true,
                      ClashKind::OtherApp},
            ClashCase{"KeyCodeOutOfRange", symbolic_entry_60(enabled_true, 65536 + 49, kControl), kLayoutAndMode,
                      "Control+Space", false, ClashKind::None},
            ClashCase{"WrongParameterCount",
                      [] {
                        // Only two parameters, so entry 60 is rejected; since the entry exists,
                        // the default shortcut is not used either, and the kind is None.
                        return dict({{"AppleSymbolicHotKeys",
                                      dict({{"60", dict({{"enabled", boolean(true)},
                                                         {"value", dict({{"parameters", array({num(49), num(kControl)})}})}})}})}});
                      },
                      kLayoutAndMode, "Control+Space", false, ClashKind::None},
            ClashCase{"Entry60NotADictionaryUsesDefault",
                      [] { return dict({{"AppleSymbolicHotKeys", dict({{"60", str("odd")}})}}); }, kLayoutAndMode,
                      "Control+Space", false, ClashKind::InputSource},
            ClashCase{"MethodHostingAModeCountsOnce", kNoEntry60,
                      sources([] { return array({method("com.example.im"), mode("com.example.im")}); }), "Control+Space",
                      false, ClashKind::None},
            ClashCase{"MethodWithoutBundleIdCounts", kNoEntry60, sources([] { return array({method(nullptr), mode("a")}); }),
                      "Control+Space", false, ClashKind::InputSource},
            ClashCase{"OtherKindsDoNotCount", kNoEntry60,
                      sources([] {
                        // Neither a "Non Keyboard Input Method" nor a bare string counts, which
                        // leaves a single layout and therefore no clash.
                        return array({layout(), dict({{"InputSourceKind", str("Non Keyboard Input Method")}}), str("x")});
                      }),
                      "Control+Space", false, ClashKind::None},
            ClashCase{"UnparsableHeldElsewhere", kNoEntry60, kLayoutAndMode, "Control+Foo", true, ClashKind::OtherApp},
            ClashCase{"UnparsableNotHeld", kNoEntry60, kLayoutAndMode, "Control+Foo", false, ClashKind::None}),
        ::testing::Values(Form::Xml, Form::Binary)),
    [](const auto& info) {
      // Names join the case and the form, for example DefaultShortcutTwoSourcesXml.
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) == Form::Xml ? "Xml" : "Binary");
    });

TEST(ClashProbeHomeTest, ReadsThePreferencesOfTheHomeFolder) {
  char pattern[] = "/tmp/ov-home-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path home = pattern;
  const auto prefs = home / "Library" / "Preferences";
  fs::create_directories(prefs);
  write_plist(prefs / kInputSourcesFile, kLayoutAndMode(), Form::Binary);
  // A file that is no property list counts as an empty one: the default shortcut applies.
  std::ofstream(prefs / kSymbolicHotkeysFile) << "not a property list";
  // HOME is saved here and restored, and the folder removed, before the check, so later tests see
  // the original environment.
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  setenv("HOME", home.c_str(), 1);

  auto notice = probe_hotkey_clash("Control+Space", false, KeyNaming::Mac);

  if (old_home) setenv("HOME", saved.c_str(), 1); else unsetenv("HOME");
  fs::remove_all(home);
  // The display field shows that KeyNaming::Mac formats "Control+Space" as "Ctrl + Space".
  EXPECT_EQ(notice, (ClashNotice{"Control+Space", "Ctrl + Space", ClashKind::InputSource}));
}

// Control+Shift gives 0x60000; a mask of Control alone, or key code 48 instead of 49, must fail.
TEST(SymbolicHotkeyTest, MaskMustMatchExactly) {
  auto binding = parse_binding("Control+Shift+Space");
  ASSERT_TRUE(binding.has_value());
  EXPECT_EQ(binding_modifier_mask(*binding), 0x60000u);
  EXPECT_TRUE(symbolic_hotkey_matches(*binding, 49, 0x60000));
  EXPECT_FALSE(symbolic_hotkey_matches(*binding, 49, 0x40000));
  EXPECT_FALSE(symbolic_hotkey_matches(*binding, 48, 0x60000));
  // Sides do not change the flag bits.
  EXPECT_TRUE(symbolic_hotkey_matches(*parse_binding("LeftControl+RightShift+Space"), 49, 0x60000));
  // A modifier-only binding never matches a key.
  EXPECT_FALSE(symbolic_hotkey_matches(*parse_binding("Control"), 10, 0x40000));
}

}  // namespace
}  // namespace ov::hotkey::service
