/*
 * Checks that remember_last_text ignores blank texts, counting the ideographic space U+3000 as
 * blank, and keeps the last non-blank text exactly as given, spaces included.
 */
#include "app/recording/processor/insertion.h"

#include <gtest/gtest.h>

#include "app/recording/controller.h"

namespace orvane::recording {
namespace {

TEST(Repaste, BlankTextIsNotRemembered) {
  ProcessorState processor;
  remember_last_text(processor, " \t\n");
  EXPECT_EQ(processor.last_text, std::nullopt);
  remember_last_text(processor, " héllo ");
  remember_last_text(processor, "\u3000 ");
  EXPECT_EQ(processor.last_text, " héllo ") << "kept untrimmed; a blank text leaves it in place";
}

}  // namespace
}  // namespace orvane::recording
