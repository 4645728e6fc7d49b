// Preemption and context queries. preempt_count() counts what makes the task atomic: spin
// locks held, preempt_disable() nesting, and completion context entered by the block
// layer (host::atomic_enter). in_interrupt() is true in completion context only.
#pragma once

void vsk_preempt_disable(const char *file, int line);
void vsk_preempt_enable(void);
int vsk_preempt_count(void);
bool vsk_in_atomic(void);
bool vsk_in_interrupt(void);

#define preempt_disable() vsk_preempt_disable(__FILE__, __LINE__)
#define preempt_enable() vsk_preempt_enable()
#define preempt_enable_no_resched() vsk_preempt_enable()
#define preempt_count() vsk_preempt_count()
#define in_atomic() vsk_in_atomic()
#define in_interrupt() vsk_in_interrupt()
#define in_irq() vsk_in_interrupt()
#define in_softirq() vsk_in_interrupt()
#define in_task() (!vsk_in_interrupt())
#define get_cpu() (preempt_disable(), 0)
#define put_cpu() preempt_enable()
#define smp_processor_id() 0
#define raw_smp_processor_id() 0
