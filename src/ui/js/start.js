'use strict';

// The channel's handshake with the native side starts before the libraries are read,
// so that the two overlap. The bridge's signals are connected as soon as the bridge is
// there (events.js is read before this); the application starts once the document is
// complete as well.
(function () {
    var channelReady = false;
    var documentReady = false;

    function proceed() {
        if (channelReady && documentReady)
            app.deviceReady();
    }

    new QWebChannel(qt.webChannelTransport, function (channel) {
        window.channel = channel;
        window.HLV = channel.objects.HLV;
        HLV_EVENTS.connectSignals(HLV);
        channelReady = true;
        proceed();
    });
    document.addEventListener('DOMContentLoaded', function () {
        documentReady = true;
        proceed();
    });
})();
