// The asset scheme's default server: the context's embedded front end.
#include "shell/asset_protocol.hpp"
#include "shell/assets.hpp"
#include "shell/context.hpp"

namespace heathstall::shell {

AssetServer embedded_asset_server(const AppContext& context) {
  const EmbeddedAssets* assets = context.assets;
  std::string csp = context.csp;
  return [assets, csp = std::move(csp)](std::string_view path) {
    AssetResponse r = serve_asset(*assets, csp, path);
    return ProtocolResponse{r.status, std::move(r.headers), std::move(r.body)};
  };
}

}  // namespace heathstall::shell
