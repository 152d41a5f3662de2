/*
 * Adds the serial-port layer between OrvVDevice and protocol classes such as SPModbus: sending,
 * reading values, processing state and opening or closing the port.
 */
#pragma once
#include "vdevice.h"

// A device on a serial port.
class HOST_API OrvSPDevice : public OrvVDevice {
 public:
  OrvSPDevice();
  ~OrvSPDevice() override;

  void Reset() override;

  // These virtual functions take their slots in declaration order, so inserting or reordering one
  // changes the layout that separately built plugins rely on.
  virtual bool SendSP(int type, const void* data, int length, bool delay);
  virtual bool SendDelayData();
  virtual bool SendDoData(int index, int value);
  virtual int ReadDi(int index);
  virtual double ReadAi(int index);
  virtual double Get_SP_Value(int index);
  virtual bool RefreshStatus();
  virtual int process();
  virtual bool IsProcessing() const;
  virtual bool IsStalled() const;
  virtual bool SendData(const unsigned char* data, int length);
  virtual bool SendParityData(const unsigned char* data, int length, EnumParity parity);
  virtual bool OpenPort();
  virtual bool ClosePort();

  int baud_rate_ = 9600;
  unsigned char port_option_ = 0;
};
