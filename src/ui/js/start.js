'use strict';

// The channel's handshake with the native side starts before the libraries are read,
// so that the two overlap. The bridge's signals are connected as soon as the bridge is
// there (events.js is read before this); the application starts once the document is
// complete as well.

// The bridge's answer on the tunnel rights, asked for with the handshake: the login
// route needs it first, and the question need not wait for the page's scripts. It
// serves the first question only; later ones go to the bridge.
var earlyRights = {
    asked: false,
    known: false,
    rights: false,
    waiting: null,

    ask: function (callback) {
        if (!earlyRights.asked) {
            HLV.checkRootPermissions(callback);
            return;
        }
        earlyRights.asked = false;
        if (earlyRights.known)
            callback(earlyRights.rights);
        else
            earlyRights.waiting = callback;
    }
};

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
        earlyRights.asked = true;
        HLV.checkRootPermissions(function (rights) {
            earlyRights.known = true;
            earlyRights.rights = rights;
            if (earlyRights.waiting !== null) {
                var waiting = earlyRights.waiting;
                earlyRights.waiting = null;
                waiting(rights);
            }
        });
        channelReady = true;
        proceed();
    });
    document.addEventListener('DOMContentLoaded', function () {
        documentReady = true;
        proceed();
    });
})();
