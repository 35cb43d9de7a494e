#include "context/embedded_ui_assets.h"

#include "context/embedded_asset_data.h"

namespace kav::context {

platform::EmbeddedAssetTable embedded_asset_table() {
  return platform::EmbeddedAssetTable(generated::assets(), generated::script_hashes());
}

}  // namespace kav::context
