#include "sidecar/tessivault-drive/testing/fake_asset_service.h"

namespace tessivault::testing {

struct FakeAssetService::Impl {};

FakeAssetService::FakeAssetService(std::string token)
    : impl_(std::make_unique<Impl>()), token_(std::move(token)) {}
FakeAssetService::~FakeAssetService() = default;

}  // namespace tessivault::testing
