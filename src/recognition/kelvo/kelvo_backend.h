// The kelvo recognition back end: a task's request asks the kelvo service
// to recognise its package and journals a result checker, held until the
// task's own report; the checkers, its background part, then poll the
// "speech-to-text" store for the result.
#pragma once

#include <memory>

#include "ports/recognition_backend.h"
#include "recognition/kelvo/result_checker.h"
#include "results/backend_deps.h"

namespace castrel {

std::shared_ptr<RecognitionBackend> NewKelvoBackend(std::shared_ptr<ResultCheckers> checkers);

// The table's factory: the kelvo HTTP client and the result checkers over it.
Result<std::shared_ptr<RecognitionBackend>> MakeKelvoBackend(const BackendDeps& deps);

}  // namespace castrel
