// A stock ONVIF client (the npm package "onvif") against the camera:
//   node onvif_client.js HOST PORT USER PASSWORD WRONG_PASSWORD
// Prints one "key=value" line per finding; the C++ test judges them.
'use strict';

const { Cam } = require('onvif');

const [host, port, user, password, wrongPassword] = process.argv.slice(2);

function connect(pass) {
    return new Promise((resolve, reject) => {
        const cam = new Cam({ hostname: host, port: Number(port), username: user, password: pass, timeout: 10000 },
            (err) => (err ? reject(err) : resolve(cam)));
    });
}

function call(cam, method, ...args) {
    return new Promise((resolve, reject) => {
        cam[method](...args, (err, result) => (err ? reject(err) : resolve(result)));
    });
}

async function main() {
    const cam = await connect(password);
    const info = await call(cam, 'getDeviceInformation');
    console.log('manufacturer=' + info.manufacturer);
    console.log('model=' + info.model);
    console.log('firmware=' + info.firmwareVersion);
    console.log('serial=' + info.serialNumber);
    const capabilities = await call(cam, 'getServiceCapabilities');
    console.log('security=' + JSON.stringify(capabilities.security));
    const profiles = await call(cam, 'getProfiles');
    console.log('profiles=' + profiles.length);
    const profile = profiles[0];
    const encoder = profile.videoEncoderConfiguration;
    console.log('encoding=' + encoder.encoding + ' ' + encoder.resolution.width + 'x' + encoder.resolution.height
        + ' ' + encoder.rateControl.frameRateLimit + 'fps');
    const token = profile.$.token;
    const stream = await call(cam, 'getStreamUri', { protocol: 'RTSP', profileToken: token });
    console.log('stream=' + stream.uri);
    const snapshot = await call(cam, 'getSnapshotUri', { profileToken: token });
    console.log('snapshot=' + snapshot.uri);
    try {
        await connect(wrongPassword);
        console.log('wrong=accepted');
    } catch (err) {
        console.log('wrong=refused ' + String(err.message || err).split('\n')[0]);
    }
}

main().then(() => process.exit(0), (err) => {
    console.log('error=' + String(err && err.stack || err).split('\n')[0]);
    process.exit(1);
});
