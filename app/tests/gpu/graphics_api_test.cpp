/*
 * Checks how the graphics API is chosen, worded and opened. A table of cases feeds arguments and a
 * saved setting to the request rule, and compares the API, the source named for it and the
 * preferred text. Two plain tests then pin the strings for each API and the start-up record. The
 * last test breaks the Vulkan driver lookup through the environment before it creates the GPU, and
 * expects an error value.
 */
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/gpu.h"

namespace {

using gpu::GraphicsApi;

struct RuleCase {
  const char* name;
  std::vector<std::string> args;
  // No value and an empty text differ: nullopt gives the source "default", while "" gives
  // "settings", though both end in Dx12.
  std::optional<std::string> saved;
  GraphicsApi api;
  const char* source;
  // Worked out from the saved text alone, so a flag never shows here: --dx12 over a saved "vulkan"
  // runs Dx12 but still prefers "vulkan".
  const char* preferred;
};

class RequestRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(RequestRule, GivesApiSourceAndPreferredText) {
  const RuleCase& c = GetParam();
  const auto req = gpu::request_graphics_api(c.args, c.saved);
  EXPECT_EQ(req.api, c.api);
  EXPECT_EQ(req.source, c.source);
  EXPECT_EQ(gpu::preferred_graphics(c.saved), c.preferred);
}

const std::string kProg = "/usr/bin/quellmont-desktop";

// A flag beats the saved text, and --vulkan beats --dx12 in either order. The names become test
// name suffixes, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, RequestRule,
    ::testing::Values(
        RuleCase{"nothing", {kProg}, std::nullopt, GraphicsApi::Dx12, "default", "dx12"},
        RuleCase{"no_args_at_all", {}, std::nullopt, GraphicsApi::Dx12, "default", "dx12"},
        RuleCase{"vulkan_flag", {kProg, "--vulkan"}, std::nullopt, GraphicsApi::Vulkan, "command line", "dx12"},
        RuleCase{"dx12_flag", {kProg, "--dx12"}, "vulkan", GraphicsApi::Dx12, "command line", "vulkan"},
        RuleCase{"both_dx12_first", {kProg, "--dx12", "--vulkan"}, std::nullopt, GraphicsApi::Vulkan,
                 "command line", "dx12"},
        RuleCase{"both_vulkan_first", {kProg, "--vulkan", "--dx12"}, "dx12", GraphicsApi::Vulkan, "command line",
                 "dx12"},
        RuleCase{"saved_vulkan", {kProg}, "vulkan", GraphicsApi::Vulkan, "settings", "vulkan"},
        RuleCase{"saved_dx12", {kProg}, "dx12", GraphicsApi::Dx12, "settings", "dx12"},
        RuleCase{"saved_capital_vulkan", {kProg}, "Vulkan", GraphicsApi::Dx12, "settings", "dx12"},
        RuleCase{"saved_other_text", {kProg}, "metal", GraphicsApi::Dx12, "settings", "dx12"},
        RuleCase{"saved_empty", {kProg}, "", GraphicsApi::Dx12, "settings", "dx12"},
        // Whole, case-sensitive arguments only.
        RuleCase{"flag_case", {kProg, "--Vulkan"}, std::nullopt, GraphicsApi::Dx12, "default", "dx12"},
        RuleCase{"flag_with_value", {kProg, "--vulkan=1", "--dx12x"}, "vulkan", GraphicsApi::Vulkan, "settings",
                 "vulkan"},
        RuleCase{"flag_as_program_name", {"--vulkan"}, std::nullopt, GraphicsApi::Vulkan, "command line", "dx12"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GraphicsApiText, NamesAndRunningProperty) {
  EXPECT_EQ(gpu::to_string(GraphicsApi::Dx12), "Dx12");
  EXPECT_EQ(gpu::to_string(GraphicsApi::Vulkan), "Vulkan");
  // Lower case, as in the saved setting, where case matters: a saved "Vulkan" is read as Dx12.
  EXPECT_EQ(gpu::graphics_running(GraphicsApi::Dx12), "dx12");
  EXPECT_EQ(gpu::graphics_running(GraphicsApi::Vulkan), "vulkan");
}

TEST(GraphicsApiText, StartupRecord) {
  EXPECT_EQ(gpu::graphics_startup_text({GraphicsApi::Dx12, "default"}, GraphicsApi::Dx12, "Vulkan"),
            "graphics: requested Dx12 (default), running Dx12 (Vulkan Vulkan)");
  EXPECT_EQ(gpu::graphics_startup_text({GraphicsApi::Vulkan, "command line"}, GraphicsApi::Vulkan, "Vulkan"),
            "graphics: requested Vulkan (command line), running Vulkan (Vulkan Vulkan)");
}

// The Vulkan loader pointed at a driver file that does not exist, as on a
// machine without a GPU driver (ctest sets the same for the whole process).
TEST(SharedGpuCreate, NoDriverIsAnAdapterErrorNotACrash) {
  // Set before create, since the loader reads these when it looks for drivers; the final 1
  // replaces a value already there. Older loaders know only the second name. Neither is restored,
  // so later tests in this process see them too.
  setenv("VK_DRIVER_FILES", "/nonexistent/no_icd.json", 1);
  setenv("VK_ICD_FILENAMES", "/nonexistent/no_icd.json", 1);
  auto gpu = gpu::SharedGpu::create(GraphicsApi::Dx12);
  ASSERT_FALSE(gpu.ok());
  EXPECT_EQ(gpu.error().what(), "no suitable Vulkan adapter");
  // The outer message must carry at least one underlying cause.
  EXPECT_GE(gpu.error().chain().size(), 2u) << gpu.error().full();
  std::printf("error text: %s\n", gpu.error().full().c_str());
  // A second attempt fails the same way: nothing half-made is left behind.
  auto again = gpu::SharedGpu::create(GraphicsApi::Vulkan);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().what(), "no suitable Vulkan adapter");
}

}  // namespace
