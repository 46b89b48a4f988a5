// A printer model on a recording link, for the tests of the model.
#pragma once

#include <memory>

#include "Links.h"
#include "PrinterModel.h"
#include "TestBytes.h"

namespace testprinter {

struct Printer {
    explicit Printer(const std::string& model = "W", const std::string& behaviour = "normal")
        : model(sim::printer::Model(model), sim::printer::BehaviourOf(behaviour))
    {
        this->model.Attach(&link);
    }
    ~Printer() { model.Attach(nullptr); }

    // Sends the host's bytes and gives what the printer answered once every
    // answer has left.
    std::string Ask(const std::string& bytes, int ms = 5000)
    {
        link.Clear();
        model.FromHost(bytes);
        model.WaitIdle(ms);
        return link.Bytes();
    }

    sim::RecordingLink link;
    sim::printer::PrinterModel model;
};

} // namespace testprinter
