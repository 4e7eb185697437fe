// Entry points of the engine catch allocation failures so that nothing is
// thrown into callers written in C.
#pragma once

namespace mk {

// The result of body, or fallback when body throws.
template <class R, class F>
R Guarded(R fallback, F body) noexcept {
    try {
        return body();
    } catch (...) {
        return fallback;
    }
}

}  // namespace mk
