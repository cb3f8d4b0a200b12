// Sends each MESSAGE as one message on a stream to the peer.
//
//   veltro-example-send CLIENT STREAM MESSAGE...
//
// The agent of CLIENT ("Parlox", ...) must run in this session (VELTRO_SESSION)
// and be connected to its peer, where a client reads STREAM.
#include <veltro/client.hpp>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: veltro-example-send CLIENT STREAM MESSAGE...\n";
        return 2;
    }
    using namespace veltro::client;
    InfoChannel info(argv[1]);
    if (!info.valid()) {
        std::cerr << "veltro-example-send: " << info.status().message() << "\n";
        return 1;
    }
    std::unique_ptr<StreamWriter> writer;
    if (Status up = openWriter(info, argv[2], 64 * 1024, std::chrono::seconds(20), writer); !up) {
        std::cerr << "veltro-example-send: " << up.message() << "\n";
        return 1;
    }
    for (int i = 3; i < argc; ++i) {
        if (Status written = writer->write(std::string(argv[i])); !written) {
            std::cerr << "veltro-example-send: " << written.message() << "\n";
            return 1;
        }
    }
    std::cout << "sent " << argc - 3 << " messages\n";
    return 0;
}
