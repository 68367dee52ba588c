"""Drives a simulated kit through the ulo module: open the dongle's port, ask the dongle and the
sensor who they are, configure the sensor, stream for a moment and show the buffered rows."""

import asyncio
import json
import logging

import do_vereva_riv
from kit_sim import SimulatedKit

ulo = do_vereva_riv.ulo
ROWS = 3


async def until(predicate, timeout=5.0):
    deadline = asyncio.get_running_loop().time() + timeout
    while not predicate():
        if asyncio.get_running_loop().time() > deadline:
            raise TimeoutError("the simulated kit did not answer")
        await asyncio.sleep(0.01)


async def tour(port):
    replies = []
    do_vereva_riv.set_msg_resp_callback(lambda device_id, text: replies.append((device_id, json.loads(text))))

    device = ulo.PyUloDevice(port, 921600)
    await device.start_data_stream(do_vereva_riv.MessageParser("kit-demo", do_vereva_riv.MsgType.Ulo))
    await device.get_dongle_info()
    await until(lambda: len(replies) >= 1)
    await device.get_device_info()
    await until(lambda: len(replies) >= 2)
    for device_id, reply in replies:
        (direction, message), = reply.items()
        print(f"{device_id} {direction}: {message['deviceInfo']}")

    await device.set_afe_config(ulo.AfeSampleRate.AFE_SR_250, 0b1111)
    await device.set_imu_config(ulo.UloImuSampleRate.IMU_SR_50)
    for clear in (ulo.ulo_clear_afe_buffer, ulo.ulo_clear_imu_buffer):
        clear()

    afe, imu = [], []
    await device.start_sensor_data_stream()
    # Everything buffered so far, oldest first, each time.
    await until(lambda: afe.extend(ulo.get_afe_buffer(1000, True)) or len(afe) >= ROWS)
    await device.stop_sensor_data_stream()
    imu.extend(ulo.get_imu_buffer(1000, True))

    print("AFE rows (seq, lead-off bits, four channels in microvolts):")
    for row in afe[:ROWS]:
        print("  ", [round(v, 3) for v in row])
    print("IMU rows (seq, acceleration xyz, gyroscope xyz):")
    for row in imu[:ROWS]:
        print("  ", row)
    do_vereva_riv.set_msg_resp_callback(None)


def main():
    # The simulated kit's port goes away when the demo ends; the reader's end-of-stream
    # warning is expected then.
    logging.getLogger("do_vereva_riv.serial.serialport").setLevel(logging.ERROR)
    with SimulatedKit() as kit:
        asyncio.run(tour(kit.path))


if __name__ == "__main__":
    main()
