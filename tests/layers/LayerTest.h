// The fixture of the in-process layer tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "LayerHarness.h"

namespace layertest {

// A fixture with a stack of layers opened on a fresh sink and lower
// component.
class LayerTest : public ::testing::Test {
protected:
    explicit LayerTest(std::vector<_PORTHANDLERCOMPONENT> layers) : m_stack(std::move(layers)) {}
    void SetUp() override
    {
        EventSink::Instance().Clear();
        FakeLower::Instance().Reset();
        ASSERT_EQ(m_stack.Open(), PHR_SUCCESS);
    }
    void TearDown() override { m_stack.Close(); }
    // The events that reached the top and satisfy keep, in order.
    static std::vector<RecordedEvent> EventsWhere(const std::function<bool(uint32_t code)>& keep)
    {
        std::vector<RecordedEvent> out;
        for (const auto& e : EventSink::Instance().Events())
            if (keep(e.code))
                out.push_back(e);
        return out;
    }

    LayerStack m_stack;
};

} // namespace layertest
