// Interrupt state of the calling task. There are no interrupts here; what is modelled is
// the state: disabling interrupts puts the task in atomic context, and the lock checker
// uses it to tell locks safe against completion context from unsafe ones. flags holds
// the previous state (non-zero: interrupts were disabled).
#pragma once

unsigned long vsk_local_irq_save(void);
void vsk_local_irq_restore(unsigned long flags);
void vsk_local_irq_disable(void);
void vsk_local_irq_enable(void);
bool vsk_irqs_disabled(void);

#define local_irq_save(flags)                                                                      \
    do {                                                                                           \
        (flags) = vsk_local_irq_save();                                                            \
    } while (0)
#define local_irq_restore(flags) vsk_local_irq_restore(flags)
#define local_irq_disable() vsk_local_irq_disable()
#define local_irq_enable() vsk_local_irq_enable()
#define irqs_disabled() vsk_irqs_disabled()
