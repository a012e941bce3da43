#!/usr/bin/python3
"""Modbus slave for the driver tests: pymodbus over TCP on 127.0.0.1 or RTU
on a serial line. The register map comes as JSON on the command line:
{"<unit>": {"co": [[addr, value], ...], "di": [...], "hr": [...], "ir": [...]}}
Prints "READY <port>" once it serves; runs until killed."""
import argparse
import asyncio
import json
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.server import StartAsyncSerialServer, StartAsyncTcpServer


def build_context(spec):
    slaves = {}
    for unit, tables in spec.items():
        blocks = {}
        for kind in ("co", "di", "hr", "ir"):
            block = ModbusSequentialDataBlock(0, [0] * 256)
            for addr, value in tables.get(kind, []):
                block.setValues(addr, [value])
            blocks[kind] = block
        slaves[int(unit)] = ModbusSlaveContext(zero_mode=True, **blocks)
    return ModbusServerContext(slaves=slaves, single=False)


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tcp", type=int, help="TCP port on 127.0.0.1 (0: any free one)")
    ap.add_argument("--rtu", help="serial device for RTU")
    ap.add_argument("--baud", type=int, default=115200)
    ap.add_argument("--map", required=True)
    args = ap.parse_args()
    context = build_context(json.loads(args.map))
    if args.rtu:
        server = await StartAsyncSerialServer(context=context, framer=ModbusRtuFramer, port=args.rtu,
                                              baudrate=args.baud, defer_start=True)
        await server.start()
        print("READY 0", flush=True)
        await server.serve_forever()
        return
    server = await StartAsyncTcpServer(context=context, address=("127.0.0.1", args.tcp or 0),
                                       allow_reuse_address=True, defer_start=True)
    task = asyncio.create_task(server.serve_forever())
    await server.serving
    port = server.server.sockets[0].getsockname()[1]
    print("READY %d" % port, flush=True)
    await task


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
