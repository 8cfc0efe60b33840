#pragma once
// The facade's list results: each owns its elements, kept in the order they
// were added. A list is handed to the caller, who owns it from then on.

#include <cstddef>
#include <memory>
#include <vector>

#include "service/ServiceRecords.h"

namespace SentrelCoreService {

template <class Element> class SentrelList {
public:
    virtual ~SentrelList() = default;

    // Takes ownership; a null element is ignored.
    void add(std::unique_ptr<Element> element)
    {
        if (element)
            elements_.push_back(std::move(element));
    }

    std::size_t size() const noexcept { return elements_.size(); }
    bool empty() const noexcept { return elements_.empty(); }
    // index < size().
    const Element& at(std::size_t index) const { return *elements_.at(index); }

    const std::vector<std::unique_ptr<Element>>& elements() const noexcept { return elements_; }

private:
    std::vector<std::unique_ptr<Element>> elements_;
};

class CSentrelCameraList : public SentrelList<CameraRecord> { };
class CSentrelLocationList : public SentrelList<LocationRecord> { };
class CSentrelWirelessProfileList : public SentrelList<WirelessProfileRecord> { };

} // namespace SentrelCoreService
