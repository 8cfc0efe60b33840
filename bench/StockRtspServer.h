#pragma once
// A stock GStreamer RTSP server on loopback, the peer our benches compare
// with: videotestsrc at 320x240, 10 fps, through x264enc (150 kbit/s, a key
// frame every 100 frames) and rtph264pay. One factory per mount, each
// client of a mount sharing its pipeline, on its own context and thread.
// gst_init must have run.

#include <string>
#include <thread>

#include <gst/rtsp-server/rtsp-server.h>

namespace bench {

class StockServer {
public:
    StockServer()
    {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        server_ = gst_rtsp_server_new();
        gst_rtsp_server_set_address(server_, "127.0.0.1");
        gst_rtsp_server_set_service(server_, "0");
        mounts_ = gst_rtsp_server_get_mount_points(server_);
        source_ = gst_rtsp_server_attach(server_, context_);
        thread_ = std::thread([this] { g_main_loop_run(loop_); });
    }
    ~StockServer()
    {
        g_main_loop_quit(loop_);
        thread_.join();
        g_object_unref(mounts_);
        g_object_unref(server_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    StockServer(const StockServer&) = delete;
    StockServer& operator=(const StockServer&) = delete;

    // Mounts a new shared stream at /name and returns its URL.
    std::string mount(const std::string& name)
    {
        GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
        gst_rtsp_media_factory_set_launch(factory,
            "( videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=240,framerate=10/1 "
            "! videoconvert ! x264enc tune=zerolatency speed-preset=ultrafast bitrate=150 key-int-max=100 "
            "! rtph264pay name=pay0 pt=96 config-interval=-1 )");
        gst_rtsp_media_factory_set_shared(factory, TRUE);
        gst_rtsp_mount_points_add_factory(mounts_, ("/" + name).c_str(), factory);
        return "rtsp://127.0.0.1:" + std::to_string(gst_rtsp_server_get_bound_port(server_)) + "/" + name;
    }

private:
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GstRTSPServer* server_ = nullptr;
    GstRTSPMountPoints* mounts_ = nullptr;
    guint source_ = 0;
    std::thread thread_;
};

} // namespace bench
