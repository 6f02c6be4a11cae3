// The asset tables the build generates from the front end (app/shell/gen_asset_table.py):
// the interface itself, and the interface with the GUI tests' pages under /__test/. Each is
// defined only in the library of its own name (kovrin_ui_assets, kovrin_shell_test_assets).
#pragma once

#include "app/embedded_assets/embedded_assets.hpp"

namespace kovrin::app::generated {

const EmbeddedAssets& kovrin_ui_assets();
const EmbeddedAssets& kovrin_shell_test_assets();

}  // namespace kovrin::app::generated
