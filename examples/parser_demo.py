"""Recorded kit frames fed through a MessageParser: non-sample messages reach the
message-response callback as JSON; sensor samples land in the kit's buffers as rows."""
import asyncio
import threading

import do_vereva_riv as m

# A dongle report, AFE, IMU and flex samples, and a device event, as a kit sends them.
RECORDED = bytes.fromhex(
    "48545657020c040002010008011a002216"
    "48545657020c12000301000802a2010d080122090003e8ffffff7fffff96cc"
    "48545657020c160003010008035212080222060100020003003206ffff00000a00b6dc"
    "48545657020c15000301000804b201101003220c010002000300040005000600b492"
    "48545657020c040003010008051801b3b7"
)


async def run():
    delivered = threading.Event()
    seen = []

    def on_message(device_id, text):
        seen.append((device_id, text))
        if len(seen) == 2:
            delivered.set()

    m.set_msg_resp_callback(on_message)
    parser = m.MessageParser("kit-demo", m.MsgType.Ulo)
    await parser.start_message_stream()
    for i in range(0, len(RECORDED), 7):  # bytes arrive in arbitrary pieces
        parser.receive_data(RECORDED[i:i + 7])
    await asyncio.to_thread(delivered.wait, 5)
    m.set_msg_resp_callback(None)

    print("messages:")
    for device_id, text in seen:
        print(f"  {device_id}: {text}")
    print("AFE rows (seq, lead-off bits, microvolts...):", m.ulo.get_afe_buffer(10, True))
    print("IMU rows (seq, acc xyz, gyro xyz):", m.ulo.get_imu_buffer(10, True))
    print("flex rows (seq, channels 0-5):", m.ulo.get_flex_buffer(10, True))


def main():
    asyncio.run(run())


if __name__ == "__main__":
    main()
