#pragma once
// The engine behind the core's downloader interface: the bridge between the core's own types and
// the engine's, and the one core header that names the engine.

#include <memory>

#include "core/Downloader.h"

namespace kdl {
class EventDispatcher;
class TclMultiDownLoader;
}  // namespace kdl

namespace core {

// Its events are delivered on the dispatcher's owner thread.
std::unique_ptr<Downloader> makeEngineDownloader(kdl::EventDispatcher& dispatcher,
                                                 const EngineSettings& settings);

// The engine behind a downloader that makeEngineDownloader made (its settings can be changed
// there); null for any other downloader.
kdl::TclMultiDownLoader* engineOf(Downloader& downloader);

}  // namespace core
